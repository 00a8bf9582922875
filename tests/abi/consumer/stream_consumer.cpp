// Links the stream adaptor; its usage requirements must bring quarvel along.
#include <quarvelstream.h>

#include <cstdio>
#include <cstring>

int main() {
    const char* banner = TIFFGetVersion();
    if (banner == nullptr || std::strncmp(banner, "QUARVEL, Version ", 17) != 0) return 1;
    std::printf("stream consumer: linked\n");
    return 0;
}
