/*
 * Encodes and decodes single-component 8-bit JPEG streams in memory through the system libjpeg.
 * Jpeg8Encode and Jpeg8Decode each build a zeroed Session on their own stack and pass it to Encode
 * or Decode. Afterwards they copy out the malloc'd buffer that was filled and free it, whether or
 * not the call succeeded. Library errors reach OnError, which formats the text into the Session
 * and longjmps back to the setjmp in Encode or Decode. There the codec object is destroyed and
 * false is returned.
 */
#include "jpeg8_side.h"

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <cstdlib>

#include <jpeglib.h>
// jerror.h comes after jpeglib.h.
#include <jerror.h>

// Would fail if the 12-bit include directory leaked into this file.
static_assert(BITS_IN_JSAMPLE == 8, "the system 8-bit jpeglib.h is expected here");

namespace quarvel::test {
namespace {

// Lives in the caller's frame, so what libjpeg writes survives the longjmp.
struct Session {
    // mgr must stay the first member, because OnError casts cinfo->err back to the whole Session.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    unsigned char* out;  // encoded stream (jpeg_mem_dest, malloc)
    unsigned long out_size;
    uint8_t* samples;  // decoded samples (malloc)
    size_t sample_count;
};

// Replaces libjpeg's default error_exit, which would end the process; it never returns to the
// library.
[[noreturn]] void OnError(j_common_ptr cinfo) {
    auto* session = reinterpret_cast<Session*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, session->message);
    std::longjmp(session->jump, 1);
}

bool Encode(Session* s, int width, int height, const uint8_t* samples) {
    jpeg_compress_struct cinfo;
    cinfo.err = jpeg_std_error(&s->mgr);
    s->mgr.error_exit = OnError;
    // setjmp returns 0 when first called and 1 when OnError jumps back. The jump path destroys
    // cinfo and reports failure, with the text already in s->message.
    if (setjmp(s->jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    // The encoded bytes land in s->out, which outlives cinfo; Jpeg8Encode copies and frees it on
    // success and failure alike.
    jpeg_mem_dest(&cinfo, &s->out, &s->out_size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    // Quality 95 with baseline-compatible tables, so quantisation values stay within 8-bit table
    // entries.
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg's row type is not const; it only reads the row.
        JSAMPROW row = const_cast<JSAMPLE*>(samples + cinfo.next_scanline * cinfo.image_width);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

bool Decode(Session* s, const uint8_t* data, size_t size) {
    jpeg_decompress_struct cinfo;
    cinfo.err = jpeg_std_error(&s->mgr);
    s->mgr.error_exit = OnError;
    if (setjmp(s->jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    const size_t row_size =
        static_cast<size_t>(cinfo.output_width) * static_cast<size_t>(cinfo.output_components);
    // For example, a 10 x 4 grey image gives row_size 10 and sample_count 40.
    s->sample_count = row_size * cinfo.output_height;
    s->samples = static_cast<uint8_t*>(std::malloc(s->sample_count));
    // ERREXIT1 goes through error_exit, so a failed malloc takes the same longjmp path as a
    // library error.
    if (s->samples == nullptr) ERREXIT1(&cinfo, JERR_OUT_OF_MEMORY, 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        // Each output row goes straight into its place in the single malloc'd buffer.
        JSAMPROW row = s->samples + cinfo.output_scanline * row_size;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

}  // namespace

bool Jpeg8Encode(int width, int height, const std::vector<uint8_t>& samples,
                 std::vector<uint8_t>& jpeg, std::string& message) {
    Session s{};
    const bool ok = Encode(&s, width, height, samples.data());
    // On failure jpeg is left as it was, and message receives the formatted library text.
    if (ok) jpeg.assign(s.out, s.out + s.out_size);
    std::free(s.out);
    message = ok ? "" : s.message;
    return ok;
}

bool Jpeg8Decode(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>& samples,
                 std::string& message) {
    Session s{};
    const bool ok = Decode(&s, jpeg.data(), jpeg.size());
    // samples is replaced only on success; s.samples is freed in both cases, including after a
    // longjmp past a completed malloc.
    if (ok) samples.assign(s.samples, s.samples + s.sample_count);
    std::free(s.samples);
    message = ok ? "" : s.message;
    return ok;
}

}  // namespace quarvel::test
