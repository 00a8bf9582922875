// Error and warning reporting: the order of the per-handle and process-wide
// handlers, early errors of the open functions, and the default handlers.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/default_handlers.h"
#include "core/handle.h"
#include "support/memfile.h"
#include "support/posix_files.h"

namespace quarvel::test {
namespace {

// One recorded call of any handler. Tests compare whole vectors of these, so every field takes
// part in the equality.
struct Event {
    std::string who;  // "handle", "error", "error-ext", "warning" or "warning-ext"
    const void* ptr;  // handle: its user data; *-ext: the client handle
    const void* tif;  // handle: the TIFF it received
    std::string module;
    std::string text;
    bool operator==(const Event&) const = default;
};

// GoogleTest picks up this overload to print Events in failure messages.
void PrintTo(const Event& e, std::ostream* os) {
    *os << '{' << e.who << ' ' << e.ptr << ' ' << e.tif << " \"" << e.module << "\" \"" << e.text
        << "\"}";
}

// Shared by every recording handler in the process. RecordingHandlers clears it on entry and exit,
// and tests clear it between steps.
std::vector<Event>& Events() {
    static std::vector<Event> events;
    return events;
}

void Push(const char* who, const void* ptr, const void* tif, const char* module, const char* fmt,
          va_list ap) {
    // A null module is stored as "(null)" so that it can still be compared as a string.
    Events().push_back({who, ptr, tif, module ? module : "(null)", FormatV(fmt, ap)});
}
// Plain handlers get no handle, so their events carry a null ptr. Only the Ext forms below record
// one.
void OnError(const char* m, const char* f, va_list ap) {
    Push("error", nullptr, nullptr, m, f, ap);
}
void OnWarning(const char* m, const char* f, va_list ap) {
    Push("warning", nullptr, nullptr, m, f, ap);
}
void OnErrorExt(thandle h, const char* m, const char* f, va_list ap) {
    Push("error-ext", h, nullptr, m, f, ap);
}
void OnWarningExt(thandle h, const char* m, const char* f, va_list ap) {
    Push("warning-ext", h, nullptr, m, f, ap);
}
// The user data points at the value to return.
int OnHandle(TIFF* tif, void* user, const char* m, const char* f, va_list ap) {
    // What is returned decides the rest: in these tests a nonzero value keeps the process-wide
    // handlers from running, and 0 lets them run after this one.
    Push("handle", user, tif, m, f, ap);
    return *static_cast<int*>(user);
}

// Installs recorders in the four process-wide variables (or none where asked)
// and restores the previous handlers when it goes.
class RecordingHandlers {
  public:
    // Each setter returns the handler it replaces, and the destructor puts that handler back.
    // Passing nullptr uninstalls a handler, which lets a test leave the plain or the Ext pair
    // unset.
    explicit RecordingHandlers(bool plain = true, bool ext = true)
        : error_(TIFFSetErrorHandler(plain ? OnError : nullptr)),
          error_ext_(TIFFSetErrorHandlerExt(ext ? OnErrorExt : nullptr)),
          warning_(TIFFSetWarningHandler(plain ? OnWarning : nullptr)),
          warning_ext_(TIFFSetWarningHandlerExt(ext ? OnWarningExt : nullptr)) {
        Events().clear();
    }
    // Restores the handlers in place before construction, so later tests see the process defaults.
    ~RecordingHandlers() {
        TIFFSetErrorHandler(error_);
        TIFFSetErrorHandlerExt(error_ext_);
        TIFFSetWarningHandler(warning_);
        TIFFSetWarningHandlerExt(warning_ext_);
        Events().clear();
    }
    // A copy would restore the same saved handlers twice.
    RecordingHandlers(const RecordingHandlers&) = delete;
    RecordingHandlers& operator=(const RecordingHandlers&) = delete;

  private:
    TIFFErrorHandler error_;
    TIFFErrorHandlerExt error_ext_;
    TIFFErrorHandler warning_;
    TIFFErrorHandlerExt warning_ext_;
};

// Builds the event expected from OnHandle; only this kind records the TIFF it was given.
Event Handle(int* user, TIFF* tif, const char* module, const char* text) {
    return {"handle", user, tif, module, text};
}
// Builds the event expected from a process-wide handler, whose tif field is always null.
Event Global(const std::string& who, const void* client, const char* module, const char* text) {
    return {who, client, nullptr, module, text};
}

// ---- Errors and warnings follow the same rules ---------------------------------

struct Kind {
    // Bundles the four entry points of one kind so that the same tests run for errors and for
    // warnings.
    const char* name;
    void (*report_r)(TIFF*, const char*, const char*, ...);
    void (*report)(const char*, const char*, ...);
    void (*report_ext)(thandle, const char*, const char*, ...);
    // Installs the per-handle handler and its user data into open options.
    void (*set_option)(TIFFOpenOptions*, TIFFErrorHandlerExtR, void*);
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class Reporting : public ::testing::TestWithParam<Kind> {
  protected:
    // These match the who strings that OnError/OnWarning and their Ext forms push.
    std::string plain() const { return GetParam().name; }
    std::string ext() const { return plain() + "-ext"; }
};

// With result 1 only the per-handle handler fires. With 0 it fires first, then the plain handler,
// then the Ext one with the MemFile as its client handle.
TEST_P(Reporting, HandleHandlerComesFirstAndMayStopTheGlobals) {
    const Kind& k = GetParam();
    RecordingHandlers rec;
    int result = 1;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    k.set_option(opts, OnHandle, &result);
    MemFile f;
    TIFF* tif = f.Open("w", opts);
    TIFFOpenOptionsFree(opts);  // the handle keeps its own copy
    ASSERT_NE(tif, nullptr);
    // Drops anything recorded while opening, so only the reports below are compared.
    Events().clear();

    k.report_r(tif, "Mod", "%s=%d", "x", 7);
    EXPECT_EQ(Events(), (std::vector<Event>{Handle(&result, tif, "Mod", "x=7")}));

    Events().clear();
    result = 0;
    k.report_r(tif, "Mod", "%s=%d", "y", 8);
    // Every handler receives the whole argument list.
    EXPECT_EQ(Events(), (std::vector<Event>{Handle(&result, tif, "Mod", "y=8"),
                                            Global(plain(), nullptr, "Mod", "y=8"),
                                            Global(ext(), &f, "Mod", "y=8")}));
    Events().clear();
    TIFFClose(tif);
    // Closing the handle reports nothing.
    EXPECT_TRUE(Events().empty());
}

// The plain handler always gets no handle. The Ext handler gets the MemFile for a report made
// through a TIFF, null for a null TIFF or for plain TIFFError/TIFFWarning, and the given handle
// for the Ext call.
TEST_P(Reporting, GlobalsReceiveTheClientHandle) {
    const Kind& k = GetParam();
    RecordingHandlers rec;
    MemFile f;
    TIFF* tif = f.Open("w");
    ASSERT_NE(tif, nullptr);
    int token = 0;
    k.report_r(tif, "A", "%d", 1);
    k.report_r(nullptr, "B", "%d", 2);
    k.report("C", "%d", 3);
    k.report_ext(&token, "D", "%d", 4);
    EXPECT_EQ(Events(), (std::vector<Event>{
                            Global(plain(), nullptr, "A", "1"),
                            Global(ext(), &f, "A", "1"),
                            Global(plain(), nullptr, "B", "2"),
                            Global(ext(), nullptr, "B", "2"),
                            Global(plain(), nullptr, "C", "3"),
                            Global(ext(), nullptr, "C", "3"),
                            Global(plain(), nullptr, "D", "4"),
                            Global(ext(), &token, "D", "4"),
                        }));
    TIFFClose(tif);
}

TEST_P(Reporting, UnsetHandlersAreSkipped) {
    const Kind& k = GetParam();
    struct Case {
        bool plain, ext;
    };
    MemFile f;
    TIFF* tif = f.Open("w");
    ASSERT_NE(tif, nullptr);
    // The handle is opened once, outside the loop, so each case records only the four reports
    // inside its own RecordingHandlers.
    for (const Case c : {Case{true, false}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(std::string("plain ") + (c.plain ? "set" : "none") + ", ext " +
                     (c.ext ? "set" : "none"));
        RecordingHandlers rec(c.plain, c.ext);
        k.report_r(tif, "M", "t");
        k.report_r(nullptr, "M", "t");
        k.report("M", "t");
        k.report_ext(nullptr, "M", "t");
        std::vector<Event> want;
        // One pass per report in call order. Only the first report has a TIFF, so only that one
        // carries the MemFile to the Ext handler.
        for (int i = 0; i < 4; ++i) {
            if (c.plain) want.push_back(Global(plain(), nullptr, "M", "t"));
            if (c.ext) want.push_back(Global(ext(), i == 0 ? &f : nullptr, "M", "t"));
        }
        EXPECT_EQ(Events(), want);
    }
    TIFFClose(tif);
}

// The name generator makes the cases show up as error and warning.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Reporting,
    ::testing::Values(Kind{"error", TIFFErrorExtR, TIFFError, TIFFErrorExt,
                           TIFFOpenOptionsSetErrorHandlerExtR},
                      Kind{"warning", TIFFWarningExtR, TIFFWarning, TIFFWarningExt,
                           TIFFOpenOptionsSetWarningHandlerExtR}),
    [](const ::testing::TestParamInfo<Kind>& c) { return std::string(c.param.name); });

// A warning handler in the options is not consulted for errors, which go straight to the
// process-wide pair.
TEST(Reporting, ErrorsAndWarningsUseSeparateHandleHandlers) {
    RecordingHandlers rec;
    int handled = 1;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetWarningHandlerExtR(opts, OnHandle, &handled);
    MemFile f;
    TIFF* tif = f.Open("w", opts);
    TIFFOpenOptionsFree(opts);
    ASSERT_NE(tif, nullptr);
    TIFFErrorExtR(tif, "M", "e");
    TIFFWarningExtR(tif, "M", "w");
    EXPECT_EQ(Events(), (std::vector<Event>{Global("error", nullptr, "M", "e"),
                                            Global("error-ext", &f, "M", "e"),
                                            Handle(&handled, tif, "M", "w")}));
    TIFFClose(tif);
}

// ---- The library's own reporting helpers ---------------------------------------

// Each helper reports the formatted message once, as an error or a warning,
// and hands back the value its caller returns.
TEST(Reporting, HelpersReportOnceAndReturnTheCallersValue) {
    // Only the plain handlers are installed, so each helper call yields exactly one event.
    RecordingHandlers rec(true, false);
    MemFile f;
    TIFF* tif = f.Open("w");
    ASSERT_NE(tif, nullptr);
    int value = 5;
    // fail gives 0. failWith hands back its first argument, whatever its type, and warn gives 1.
    EXPECT_EQ(quarvel::fail(tif, "M", "a%d", 1), 0);
    EXPECT_EQ(quarvel::failWith(-1, tif, "M", "b%d", 2), -1);
    EXPECT_EQ(quarvel::failWith(tmsize{-1}, tif, "M", "c%s", "3"), tmsize{-1});
    EXPECT_EQ(quarvel::failWith(~uint64_t{0}, tif, "M", "d"), ~uint64_t{0});
    // The explicit type is needed because a bare nullptr would deduce std::nullptr_t.
    EXPECT_EQ(quarvel::failWith<int*>(nullptr, tif, "M", "e"), nullptr);
    EXPECT_EQ(quarvel::failWith(&value, tif, "M", "f"), &value);
    EXPECT_FALSE(quarvel::failWith(false, tif, "M", "g"));
    EXPECT_EQ(quarvel::warn(tif, "W", "h%u", 8u), 1);
    quarvel::warning(tif, "W", "i");
    EXPECT_EQ(Events(), (std::vector<Event>{
                            Global("error", nullptr, "M", "a1"),
                            Global("error", nullptr, "M", "b2"),
                            Global("error", nullptr, "M", "c3"),
                            Global("error", nullptr, "M", "d"),
                            Global("error", nullptr, "M", "e"),
                            Global("error", nullptr, "M", "f"),
                            Global("error", nullptr, "M", "g"),
                            Global("warning", nullptr, "W", "h8"),
                            Global("warning", nullptr, "W", "i"),
                        }));
    TIFFClose(tif);
}

// ---- Early errors --------------------------------------------------------------

TEST(EarlyError, OptionsHandlerGetsNoHandleThenTheGlobalsGetTheClient) {
    // Mode "x" is rejected before any TIFF exists, so the options' error handler is called with a
    // null TIFF. Returning 1 keeps the process-wide handlers quiet.
    RecordingHandlers rec;
    int result = 1;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, OnHandle, &result);
    MemFile f;
    EXPECT_EQ(f.Open("x", opts), nullptr);
    EXPECT_EQ(
        Events(),
        (std::vector<Event>{Handle(&result, nullptr, "TIFFClientOpenExt", "\"x\": Bad mode")}));

    Events().clear();
    // With 0 the process-wide handlers run as well, and the Ext one gets the MemFile.
    result = 0;
    EXPECT_EQ(f.Open("xb", opts), nullptr);
    EXPECT_EQ(Events(), (std::vector<Event>{
                            Handle(&result, nullptr, "TIFFClientOpenExt", "\"xb\": Bad mode"),
                            Global("error", nullptr, "TIFFClientOpenExt", "\"xb\": Bad mode"),
                            Global("error-ext", &f, "TIFFClientOpenExt", "\"xb\": Bad mode")}));

    // TIFFOpen has no client handle yet and reports under its own name.
    Events().clear();
    EXPECT_EQ(TIFFOpenExt("never-created.tif", "x", opts), nullptr);
    EXPECT_EQ(Events(),
              (std::vector<Event>{Handle(&result, nullptr, "TIFFOpen", "\"x\": Bad mode"),
                                  Global("error", nullptr, "TIFFOpen", "\"x\": Bad mode"),
                                  Global("error-ext", nullptr, "TIFFOpen", "\"x\": Bad mode")}));
    // The same options served all three opens, so they are freed only here.
    TIFFOpenOptionsFree(opts);
}

TEST(EarlyError, WarningHandlerOfTheOptionsIsNotUsed) {
    RecordingHandlers rec;
    int result = 1;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetWarningHandlerExtR(opts, OnHandle, &result);
    MemFile f;
    // Bad mode is an error, so the options' warning handler stays silent and only the process-wide
    // pair records it.
    EXPECT_EQ(f.Open("x", opts), nullptr);
    EXPECT_EQ(Events(), (std::vector<Event>{
                            Global("error", nullptr, "TIFFClientOpenExt", "\"x\": Bad mode"),
                            Global("error-ext", &f, "TIFFClientOpenExt", "\"x\": Bad mode")}));
    TIFFOpenOptionsFree(opts);
}

// ---- Default handlers ------------------------------------------------------------

TEST(DefaultHandlers, PrintModuleMessageAndFullStopToStandardError) {
    // The process starts with the standard-error printers and no Ext handlers.
    const TIFFErrorHandler error = TIFFSetErrorHandler(DefaultErrorHandler);
    const TIFFErrorHandler warning = TIFFSetWarningHandler(DefaultWarningHandler);
    const TIFFErrorHandlerExt error_ext = TIFFSetErrorHandlerExt(nullptr);
    const TIFFErrorHandlerExt warning_ext = TIFFSetWarningHandlerExt(nullptr);
    // These hold only if no earlier test left other handlers installed, which RecordingHandlers
    // guarantees by restoring on exit.
    EXPECT_EQ(error, &DefaultErrorHandler);
    EXPECT_EQ(warning, &DefaultWarningHandler);
    EXPECT_EQ(error_ext, nullptr);
    EXPECT_EQ(warning_ext, nullptr);

    StderrCapture capture;
    // Errors print as "module: message." and warnings insert "Warning, " after the prefix. A null
    // module drops the "module: " prefix.
    TIFFError("Mod", "bad value %d", 3);
    TIFFWarning("Mod", "odd %s", "thing");
    TIFFErrorExtR(nullptr, nullptr, "no module");
    TIFFWarningExtR(nullptr, nullptr, "no module");
    const std::string text = capture.Take();

    // Put back what was installed before, so later tests start from the same state.
    TIFFSetErrorHandler(error);
    TIFFSetWarningHandler(warning);
    TIFFSetErrorHandlerExt(error_ext);
    TIFFSetWarningHandlerExt(warning_ext);
    EXPECT_EQ(text,
              "Mod: bad value 3.\nMod: Warning, odd thing.\nno module.\nWarning, no module.\n");
}

}  // namespace
}  // namespace quarvel::test
