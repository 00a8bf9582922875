// Test support for the codec tests: a handle whose directory describes an
// image, driven through the codec slots directly (setup, pre-coding, coding,
// post-encode) over buffers owned by the test, plus a reader that assembles
// a whole image through the public strip and tile readers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/codec.h"
#include "support/interop.h"
#include "support/memfile.h"
#include "support/posix_files.h"

namespace quarvel::test {

// "module: text" of every message, one per line.
inline std::string Messages(const MessageLog& log) {
    std::string s;
    for (const Message& m : log.messages())
        s += (m.error ? "E " : "W ") + m.module + ": " + m.text + "\n";
    return s;
}

struct ImageShape {
    uint32_t width = 8;
    uint32_t height = 1;
    uint16_t bits = 8;
    uint16_t samples = 1;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t format = SAMPLEFORMAT_UINT;
    uint16_t predictor = 0;   // 0: tag left unset
    uint32_t tile_width = 0;  // 0: strips
    uint32_t tile_length = 0;
};

// A handle opened for writing (mode "w", or "wb" for a big-endian file that
// the host must swap) with the directory of `shape` and the codec installed.
class CodingHandle {
  public:
    CodingHandle(uint16_t compression, const ImageShape& shape, const char* mode = "w",
                 const char* name = "mem.tif") {
        tif = file_.Open(mode, nullptr, name);
        if (!tif) return;
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, shape.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, shape.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, shape.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, shape.samples);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, shape.planar);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, shape.format);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                     shape.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        if (shape.tile_width) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, shape.tile_width);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, shape.tile_length);
        } else {
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, shape.height);
        }
        installed = TIFFSetField(tif, TIFFTAG_COMPRESSION, compression) == 1;
        if (shape.predictor) TIFFSetField(tif, TIFFTAG_PREDICTOR, shape.predictor);
    }
    ~CodingHandle() {
        if (tif) TIFFClose(tif);
    }
    CodingHandle(const CodingHandle&) = delete;
    CodingHandle& operator=(const CodingHandle&) = delete;

    // Bytes of one row as the predictor sees it (tile row or scanline).
    tmsize RowSize() const { return isTiled(tif) ? TIFFTileRowSize(tif) : TIFFScanlineSize(tif); }

    // Encodes `data` (host order) as one strip or tile, through the strip or
    // tile slot or row by row through the row slot, after the byte swap the
    // writers apply; the encoded bytes, *ok false when a slot failed.
    std::vector<uint8_t> Encode(std::vector<uint8_t> data, bool* ok, bool by_rows = false,
                                size_t capacity = 0) {
        *ok = false;
        std::vector<uint8_t> out(capacity ? capacity : data.size() * 2 + 4096);
        AttachRaw(out.data(), static_cast<tmsize>(out.size()), 0);
        tif->tif_flags |= TIFF_RAWBUFFORWRITE;
        tif->tif_scanlinesize = TIFFScanlineSize(tif);
        int r = encode_ready_ || tif->tif_setupencode(tif);
        encode_ready_ = r != 0;
        if (r) r = tif->tif_preencode(tif, 0);
        if (r) {
            auto* p = data.data();
            const tmsize size = static_cast<tmsize>(data.size());
            tif->tif_postdecode(tif, p, size);
            if (!by_rows) {
                r = (isTiled(tif) ? tif->tif_encodetile : tif->tif_encodestrip)(tif, p, size, 0);
            } else {
                const tmsize row = RowSize();
                for (tmsize done = 0; r > 0 && done < size; done += row)
                    r = tif->tif_encoderow(tif, p + done, std::min(row, size - done), 0);
            }
        }
        if (r > 0) r = tif->tif_postencode(tif);
        const tmsize n = tif->tif_rawleft;
        DetachRaw();
        tif->tif_flags &= ~TIFF_RAWBUFFORWRITE;
        if (r <= 0) return {};
        out.resize(static_cast<size_t>(n));
        *ok = true;
        return out;
    }

    // Starts decoding `encoded` as strip `strip` (setup once, then the
    // pre-decode slot); false when a slot fails.
    bool StartDecode(const std::vector<uint8_t>& encoded, uint32_t strip = 0) {
        raw_ = encoded;
        AttachRaw(raw_.data(), static_cast<tmsize>(raw_.size()), static_cast<tmsize>(raw_.size()));
        tif->tif_curstrip = strip;
        tif->tif_row = 0;
        // Write handles size their scanlines only when writing starts.
        tif->tif_scanlinesize = TIFFScanlineSize(tif);
        if (!decode_ready_ && !tif->tif_setupdecode(tif)) return false;
        decode_ready_ = true;
        return tif->tif_predecode(tif, 0) != 0;
    }

    // Decodes `size` bytes through the strip (tile) slot, or `size` bytes row
    // by row, then runs the post-decode hook as the readers do.  The buffer
    // carries guard bytes after `size` that must survive.
    bool Decode(std::vector<uint8_t>* out, tmsize size, bool by_rows = false) {
        out->assign(static_cast<size_t>(size) + kGuard, kGuardByte);
        int r = 1;
        if (!by_rows) {
            r = (isTiled(tif) ? tif->tif_decodetile : tif->tif_decodestrip)(tif, out->data(), size,
                                                                            0);
            if (r > 0) tif->tif_postdecode(tif, out->data(), size);
        } else {
            const tmsize row = tif->tif_scanlinesize;
            if (row <= 0) return false;
            for (tmsize done = 0; r > 0 && done < size; done += row) {
                r = tif->tif_decoderow(tif, out->data() + done, std::min(row, size - done), 0);
                if (r > 0) tif->tif_postdecode(tif, out->data() + done, std::min(row, size - done));
                ++tif->tif_row;
            }
        }
        guard_ok =
            std::all_of(out->end() - kGuard, out->end(), [](uint8_t b) { return b == kGuardByte; });
        out->resize(static_cast<size_t>(size));
        return r > 0;
    }

    static constexpr size_t kGuard = 16;
    static constexpr uint8_t kGuardByte = 0xA5;

    TIFF* tif = nullptr;
    bool installed = false;
    bool guard_ok = true;

  private:
    void AttachRaw(uint8_t* p, tmsize size, tmsize left) {
        tif->tif_flags &= ~TIFF_OWNRAWBUF;
        tif->tif_rawdata = p;
        tif->tif_rawdatasize = size;
        tif->tif_rawpos = p;
        tif->tif_rawleft = left;
    }
    void DetachRaw() {
        tif->tif_rawdata = nullptr;
        tif->tif_rawdatasize = 0;
        tif->tif_rawpos = nullptr;
        tif->tif_rawleft = 0;
    }

    MemFile file_;
    std::vector<uint8_t> raw_;
    bool encode_ready_ = false;
    bool decode_ready_ = false;
};

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Smooth data with a little noise: what a photograph looks like to a coder.
inline std::vector<uint8_t> PhotoLikeBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    uint32_t level = 128;
    for (size_t i = 0; i < n; ++i) {
        level = (level + (rng() % 5) - 2) & 0xFF;
        v[i] = static_cast<uint8_t>(level + (i % 3) * 40);
    }
    return v;
}

// Decodes the current directory into the interop raw layout (rows of
// pixels with their samples together; samples below 8 bits only with one
// sample per pixel): strips through TIFFReadEncodedStrip or TIFFReadScanline,
// tiles through TIFFReadEncodedTile.
inline bool ReadImage(TIFF* tif, std::vector<uint8_t>* out, bool scanlines, std::string* err) {
    const TIFFDir& td = tif->tif_dir;
    const uint64_t spp = td.td_samplesperpixel, w = td.td_imagewidth, h = td.td_imagelength;
    const bool planar = td.td_planarconfig == PLANARCONFIG_SEPARATE && spp > 1;
    const uint64_t sbytes = td.td_bitspersample / 8;
    const uint64_t row = (w * spp * td.td_bitspersample + 7) / 8;
    out->assign(row * h, 0);
    const bool tiled = isTiled(tif);
    const uint64_t bw = tiled ? td.td_tilewidth : w;
    const uint64_t bh = tiled ? td.td_tilelength : std::min<uint64_t>(td.td_rowsperstrip, h);
    const uint64_t planes = planar ? spp : 1;
    const uint64_t px_bits = planar ? td.td_bitspersample : spp * td.td_bitspersample;
    const uint64_t brow = (bw * px_bits + 7) / 8;
    const uint64_t across = (w + bw - 1) / bw, down = (h + bh - 1) / bh;
    std::vector<uint8_t> buf(brow * bh);
    for (uint64_t p = 0; p < planes; ++p)
        for (uint64_t by = 0; by < down; ++by)
            for (uint64_t bx = 0; bx < across; ++bx) {
                const auto n = static_cast<uint32_t>((p * down + by) * across + bx);
                const uint64_t rows = std::min(bh, h - by * bh);
                bool ok;
                if (tiled) {
                    ok = TIFFReadEncodedTile(tif, n, buf.data(), -1) > 0;
                } else if (scanlines) {
                    ok = true;
                    for (uint64_t y = 0; ok && y < rows; ++y)
                        ok = TIFFReadScanline(tif, buf.data() + y * brow,
                                              static_cast<uint32_t>(by * bh + y),
                                              static_cast<uint16_t>(p)) == 1;
                } else {
                    ok = TIFFReadEncodedStrip(tif, n, buf.data(), -1) > 0;
                }
                if (!ok) {
                    *err = "block " + std::to_string(n) + " failed";
                    return false;
                }
                for (uint64_t y = 0; y < rows; ++y) {
                    const uint8_t* src = buf.data() + y * brow;
                    uint8_t* dst = out->data() + (by * bh + y) * row;
                    if (!tiled && !planar) {
                        std::memcpy(dst, src, row);
                        continue;
                    }
                    for (uint64_t x = bx * bw; x < std::min(w, (bx + 1) * bw); ++x) {
                        const uint64_t px = planar ? sbytes : spp * sbytes;
                        std::memcpy(dst + (planar ? (x * spp + p) * sbytes : x * px),
                                    src + (x - bx * bw) * px, px);
                    }
                }
            }
    return true;
}

// Reads every file that the generator made for `cases` from `seed` (in both
// read modes, by strips or tiles and by scanlines) and compares the samples
// it was given.
inline void ExpectGeneratedFilesDecode(Generator g, uint64_t seed,
                                       const std::vector<std::string>& cases) {
    std::string err;
    const auto dir = GenerateCached(g, seed, cases, &err);
    ASSERT_TRUE(dir) << err;
    const auto fixtures = ListFixtures(*dir);
    ASSERT_EQ(fixtures.size(), cases.size());
    for (const auto& txt : fixtures) {
        SCOPED_TRACE(txt.filename().string());
        Fixture fx;
        ASSERT_TRUE(LoadFixture(txt, &fx, &err)) << err;
        for (const char* mode : {"r", "rm"}) {
            for (const bool scanlines : {false, true}) {
                MessageLog log;
                TIFF* tif = TIFFOpenExt(fx.tif.c_str(), mode, log.Options());
                ASSERT_NE(tif, nullptr);
                size_t page = 0;
                do {
                    ASSERT_LT(page, fx.pages.size());
                    std::vector<uint8_t> got;
                    EXPECT_TRUE(ReadImage(tif, &got, scanlines, &err)) << err;
                    EXPECT_TRUE(got == fx.pages[page].raw)
                        << mode << " scanlines " << scanlines << " page " << page;
                    ++page;
                } while (TIFFReadDirectory(tif));
                EXPECT_EQ(page, fx.pages.size());
                TIFFClose(tif);
                EXPECT_TRUE(log.messages().empty()) << log.messages().front().text;
            }
        }
    }
}

// The same for files of Java's writer.
inline void ExpectJavaFilesDecode(const std::vector<std::string>& cases) {
    if (std::string why = JavaUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ExpectGeneratedFilesDecode(Generator::kJava, 5150, cases);
}

// A file written by the library for the independent readers: one page of
// contiguous samples, by strips, scanlines or tiles.
struct WrittenFile {
    const char* name;
    const char* mode;  // "w" or "wb"
    uint16_t compression;
    ImageShape image;   // predictor 0: tag unset
    uint32_t rows = 0;  // rows per strip (strips)
    bool scanlines = false;
    tmsize buffer = 0;  // output buffer size, 0: the library's choice
    bool java = true;   // which readers can decode it
    bool tifffile = false;
};

// Host-order samples for the image: smooth 8-bit data, random wider
// integers, and exactly representable floats.
inline std::vector<uint8_t> SamplesFor(const ImageShape& s, uint32_t seed) {
    const size_t values = size_t{s.width} * s.height * s.samples;
    const size_t bytes = (size_t{s.width} * s.samples * s.bits + 7) / 8 * s.height;
    if (s.format != SAMPLEFORMAT_IEEEFP) {
        std::vector<uint8_t> out =
            s.bits == 8 ? PhotoLikeBytes(bytes, seed) : RandomBytes(bytes, seed);
        // The bits that pad a row of small samples to a byte are zero.
        const size_t row_bits = size_t{s.width} * s.samples * s.bits;
        if (row_bits % 8)
            for (size_t y = 0; y < s.height; ++y)
                out[(y + 1) * ((row_bits + 7) / 8) - 1] &=
                    static_cast<uint8_t>(0xFF00 >> (row_bits % 8));
        return out;
    }
    std::vector<uint8_t> out(bytes);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < values; ++i) {
        const double v = static_cast<double>(static_cast<int>(rng() % 4001) - 2000) / 8.0;
        if (s.bits == 32) {
            const float f = static_cast<float>(v);
            std::memcpy(out.data() + i * 4, &f, 4);
        } else {
            std::memcpy(out.data() + i * 8, &v, 8);
        }
    }
    return out;
}

inline bool WriteLibraryFile(const std::string& path, const WrittenFile& w,
                             const std::vector<uint8_t>& samples, std::string* err) {
    const ImageShape& s = w.image;
    TIFF* tif = TIFFOpen(path.c_str(), w.mode);
    if (!tif) {
        *err = "cannot create " + path;
        return false;
    }
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bits) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.samples) &&
              TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, s.format) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                           s.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, w.compression);
    if (ok && s.predictor) ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, s.predictor);
    if (ok && s.tile_width)
        ok = TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tile_width) &&
             TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tile_length);
    else if (ok)
        ok = TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, w.rows);
    if (ok && w.buffer) ok = TIFFWriteBufferSetup(tif, nullptr, w.buffer);
    const size_t row = (size_t{s.width} * s.samples * s.bits + 7) / 8;
    auto* data = const_cast<uint8_t*>(samples.data());
    if (ok && s.tile_width) {
        const size_t px = size_t{s.samples} * s.bits / 8;
        std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tif)));
        for (uint32_t y = 0; ok && y < s.height; y += s.tile_length)
            for (uint32_t x = 0; ok && x < s.width; x += s.tile_width) {
                std::fill(tile.begin(), tile.end(), 0);
                for (uint32_t ty = 0; ty < s.tile_length && y + ty < s.height; ++ty)
                    std::memcpy(tile.data() + ty * s.tile_width * px,
                                data + (y + ty) * row + x * px,
                                std::min<size_t>(s.tile_width, s.width - x) * px);
                ok = TIFFWriteTile(tif, tile.data(), x, y, 0, 0) > 0;
            }
    } else if (ok && w.scanlines) {
        std::vector<uint8_t> line(row);
        for (uint32_t y = 0; ok && y < s.height; ++y) {
            std::memcpy(line.data(), data + y * row, row);
            ok = TIFFWriteScanline(tif, line.data(), y, 0) == 1;
        }
    } else if (ok) {
        for (uint32_t y = 0, n = 0; ok && y < s.height; y += w.rows, ++n) {
            const tmsize cc = static_cast<tmsize>(std::min(w.rows, s.height - y) * row);
            std::vector<uint8_t> strip(data + y * row, data + y * row + cc);
            ok = TIFFWriteEncodedStrip(tif, n, strip.data(), cc) == cc;
        }
    }
    if (ok) ok = TIFFWriteDirectory(tif);
    TIFFClose(tif);
    if (!ok) *err = std::string("writing ") + w.name + " failed";
    return ok;
}

// Writes every file with the library, then has the independent readers that
// can decode it (and the library itself) read it back exactly.
inline void ExpectIndependentReadersRead(const std::vector<WrittenFile>& files) {
    TempDir tmp;
    const std::filesystem::path dir = DirOf(tmp);
    std::vector<std::vector<uint8_t>> samples;
    for (size_t i = 0; i < files.size(); ++i) {
        samples.push_back(SamplesFor(files[i].image, static_cast<uint32_t>(i + 1)));
        std::string err;
        MessageLog log;
        ASSERT_TRUE(WriteLibraryFile(tmp.Path(std::string(files[i].name) + ".tif"), files[i],
                                     samples[i], &err))
            << err << "\n"
            << Messages(log);
        EXPECT_TRUE(log.messages().empty()) << Messages(log);
        TIFF* tif = TIFFOpen(tmp.Path(std::string(files[i].name) + ".tif").c_str(), "r");
        ASSERT_NE(tif, nullptr);
        std::vector<uint8_t> back;
        EXPECT_TRUE(ReadImage(tif, &back, false, &err)) << err;
        EXPECT_TRUE(back == samples[i]) << files[i].name << " read back by the library";
        TIFFClose(tif);
    }
    struct Reader {
        Generator g;
        const char* name;
        bool WrittenFile::*reads;
        std::string why;
    };
    for (const Reader& r : {Reader{Generator::kJava, "java", &WrittenFile::java, JavaUnavailable()},
                            Reader{Generator::kTifffile, "tifffile", &WrittenFile::tifffile,
                                   TifffileUnavailable()}}) {
        if (!r.why.empty()) {
            std::printf("skipping %s: %s\n", r.name, r.why.c_str());
            continue;
        }
        std::vector<ReadJob> jobs;
        for (const WrittenFile& w : files)
            if (w.*r.reads)
                jobs.push_back({dir / (std::string(w.name) + ".tif"),
                                dir / (std::string(r.name) + "_" + w.name)});
        if (jobs.empty()) continue;
        const ProcessResult result = ReadWith(r.g, jobs);
        EXPECT_EQ(result.status, 0) << result.output;
        for (size_t i = 0; i < files.size(); ++i) {
            if (!(files[i].*r.reads)) continue;
            SCOPED_TRACE(std::string(r.name) + " " + files[i].name);
            Fixture fx;
            std::string err;
            ASSERT_TRUE(
                LoadFixture(dir / (std::string(r.name) + "_" + files[i].name + ".txt"), &fx, &err))
                << err;
            ASSERT_TRUE(fx.error.empty()) << fx.error;
            ASSERT_EQ(fx.pages.size(), 1u);
            ASSERT_TRUE(fx.pages[0].error.empty()) << fx.pages[0].error;
            const auto& got = fx.pages[0].raw;
            const auto diff =
                std::mismatch(got.begin(), got.end(), samples[i].begin(), samples[i].end());
            EXPECT_TRUE(got == samples[i])
                << "samples differ at byte " << (diff.first - got.begin()) << " of " << got.size()
                << " (" << samples[i].size() << " written)";
        }
    }
}

}  // namespace quarvel::test
