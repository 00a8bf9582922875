// Shared by TiffGen and TiffCheck: case specs, the raw sample layout and
// the description files.
//
// Raw layout: the pages one after the other; each page row by row, the
// samples of a pixel next to each other (whatever the file's planar
// configuration); samples of 8 bits and more in little-endian order
// (floats as their IEEE bit patterns); samples below 8 bits packed with the
// most significant bit first, each row padded to a whole byte.
//
// Description: "key=value" lines; the keys of the whole file first, then
// for each page a line "[page N]" followed by that page's keys.

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

import javax.imageio.ImageIO;
import javax.imageio.ImageReader;
import javax.imageio.metadata.IIOMetadata;
import javax.imageio.plugins.tiff.BaselineTIFFTagSet;
import javax.imageio.plugins.tiff.TIFFDirectory;
import javax.imageio.plugins.tiff.TIFFField;
import javax.imageio.stream.ImageInputStream;

final class TiffRaw {
    private TiffRaw() {}

    // "name:key=value,key=value" -> ordered map with "name" first.
    static Map<String, String> parseCase(String recipe) {
        Map<String, String> m = new LinkedHashMap<>();
        int colon = recipe.indexOf(':');
        String name = colon < 0 ? recipe : recipe.substring(0, colon);
        if (!name.matches("[A-Za-z0-9_.-]+")) {
            throw new IllegalArgumentException("bad case name: " + name);
        }
        m.put("name", name);
        if (colon >= 0 && colon + 1 < recipe.length()) {
            for (String kv : recipe.substring(colon + 1).split(",")) {
                int eq = kv.indexOf('=');
                if (eq <= 0) throw new IllegalArgumentException("bad case item: " + kv);
                m.put(kv.substring(0, eq), kv.substring(eq + 1));
            }
        }
        return m;
    }

    // 64-bit FNV-1a of the name, so that each case's data depends only on
    // the seed and its name.
    static long fnv1a(String s) {
        long h = 0xcbf29ce484222325L;
        for (byte b : s.getBytes(StandardCharsets.UTF_8)) {
            h ^= (b & 0xff);
            h *= 0x100000001b3L;
        }
        return h;
    }

    // Appends one page of samples, given as raw bit patterns per sample in
    // row, pixel, sample order.
    static void appendPage(ByteArrayOutputStream out, long[] samples, int width, int height, int spp, int bits) {
        if (bits >= 8) {
            int bytes = bits / 8;
            for (long v : samples) {
                for (int i = 0; i < bytes; i++) out.write((int) (v >>> (8 * i)) & 0xff);
            }
            return;
        }
        int perRow = width * spp;
        int rowBytes = (perRow * bits + 7) / 8;
        for (int y = 0; y < height; y++) {
            byte[] row = new byte[rowBytes];
            for (int i = 0; i < perRow; i++) {
                long v = samples[y * perRow + i] & ((1L << bits) - 1);
                int bit = i * bits;
                row[bit / 8] |= (byte) (v << (8 - bits - bit % 8));
            }
            out.write(row, 0, rowBytes);
        }
    }

    static void writeText(File f, String text) throws IOException {
        try (Writer w = new OutputStreamWriter(new FileOutputStream(f), StandardCharsets.UTF_8)) {
            w.write(text);
        }
    }

    static void writeBytes(File f, byte[] b) throws IOException {
        try (FileOutputStream o = new FileOutputStream(f)) {
            o.write(b);
        }
    }

    static String describe(Map<String, String> global, List<Map<String, String>> pages) {
        StringBuilder sb = new StringBuilder();
        for (Map.Entry<String, String> e : global.entrySet()) {
            sb.append(e.getKey()).append('=').append(e.getValue()).append('\n');
        }
        for (int i = 0; i < pages.size(); i++) {
            sb.append("[page ").append(i).append("]\n");
            for (Map.Entry<String, String> e : pages.get(i).entrySet()) {
                sb.append(e.getKey()).append('=').append(e.getValue()).append('\n');
            }
        }
        return sb.toString();
    }

    // File-structure keys of a page as the JDK reader sees them (the tags,
    // where "bits" and "format" describe the decoded raster).
    static void addStructure(ImageReader reader, int page, Map<String, String> keys) throws IOException {
        IIOMetadata md = reader.getImageMetadata(page);
        TIFFDirectory dir = TIFFDirectory.createFromMetadata(md);
        keys.put("file_bits", Long.toString(field(dir, BaselineTIFFTagSet.TAG_BITS_PER_SAMPLE, 1)));
        keys.put("sample_format", Long.toString(field(dir, BaselineTIFFTagSet.TAG_SAMPLE_FORMAT, 1)));
        keys.put("compression", Long.toString(field(dir, BaselineTIFFTagSet.TAG_COMPRESSION, 1)));
        keys.put("predictor", Long.toString(field(dir, BaselineTIFFTagSet.TAG_PREDICTOR, 1)));
        keys.put("photometric", Long.toString(field(dir, BaselineTIFFTagSet.TAG_PHOTOMETRIC_INTERPRETATION, -1)));
        keys.put("planar", Long.toString(field(dir, BaselineTIFFTagSet.TAG_PLANAR_CONFIGURATION, 1)));
        keys.put("jpeg_tables", dir.containsTIFFField(BaselineTIFFTagSet.TAG_JPEG_TABLES) ? "1" : "0");
        boolean tiled = dir.containsTIFFField(BaselineTIFFTagSet.TAG_TILE_WIDTH);
        keys.put("tiled", tiled ? "1" : "0");
        if (tiled) {
            keys.put("tile_width", Long.toString(field(dir, BaselineTIFFTagSet.TAG_TILE_WIDTH, 0)));
            keys.put("tile_height", Long.toString(field(dir, BaselineTIFFTagSet.TAG_TILE_LENGTH, 0)));
        } else {
            keys.put("rows_per_strip",
                     Long.toString(field(dir, BaselineTIFFTagSet.TAG_ROWS_PER_STRIP, 0xffffffffL)));
        }
    }

    private static long field(TIFFDirectory dir, int tag, long dflt) {
        TIFFField f = dir.getTIFFField(tag);
        return f == null ? dflt : f.getAsLong(0);
    }

    // "le" or "be" from the first two bytes of the file.
    static String byteOrder(File f) throws IOException {
        try (ImageInputStream in = ImageIO.createImageInputStream(f)) {
            int a = in.read();
            int b = in.read();
            if (a == 0x49 && b == 0x49) return "le";
            if (a == 0x4d && b == 0x4d) return "be";
            return "unknown";
        }
    }

    static ImageReader tiffReader() {
        return ImageIO.getImageReadersByFormatName("TIFF").next();
    }
}
