// Writes TIFF files with the JDK's own TIFF plugin (javax.imageio), each
// beside a raw dump of the exact samples it was given and a description
// (see TiffRaw for both formats).
//
//   java -cp CLASSES TiffGen SEED OUTDIR [CASE ...]   no CASE: the default list
//   java -cp CLASSES TiffGen --list                   prints the default list
//
// CASE is "name:key=value,...".  Keys and defaults: w=37, h=21, spp=1
// (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA), bits=8, fmt=uint (uint|int|float),
// planar=1, tile=WxH (absent: strips), rps=N (rows per strip, absent: the
// writer's choice), comp=none (none|lzw|packbits|deflate|zlib|jpeg:
// lossy, so the raw dump is what the writer was given, not what it stored;
// and for 1-bit images rle|g3|g4), pred=1, order=be, big=0, pages=1, t4opt=N
// (Group3Options of g3, absent: the writer's default), fill=1|2 (FillOrder
// of the fax schemes).  The plugin writes big-endian classic TIFF
// only, contiguous planes only, and the horizontal predictor for 8-bit
// samples only; other requests fail with exit status 2.  Supported sample
// kinds: 1 and 4 bits (1 sample; 4 bits as a palette image), 8 uint, 16
// uint and int, 32 int and float, 64 float.  Exit status 0 on success.

import java.awt.Transparency;
import java.awt.color.ColorSpace;
import java.awt.image.BufferedImage;
import java.awt.image.ComponentColorModel;
import java.awt.image.DataBuffer;
import java.awt.image.IndexColorModel;
import java.awt.image.WritableRaster;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.Set;

import javax.imageio.IIOImage;
import javax.imageio.ImageIO;
import javax.imageio.ImageReader;
import javax.imageio.ImageTypeSpecifier;
import javax.imageio.ImageWriteParam;
import javax.imageio.ImageWriter;
import javax.imageio.metadata.IIOMetadata;
import javax.imageio.plugins.tiff.BaselineTIFFTagSet;
import javax.imageio.plugins.tiff.TIFFDirectory;
import javax.imageio.plugins.tiff.TIFFField;
import javax.imageio.plugins.tiff.TIFFTag;
import javax.imageio.stream.ImageInputStream;
import javax.imageio.stream.ImageOutputStream;

public final class TiffGen {
    static final String[] DEFAULT_CASES = {
        "j_u8:bits=8",
        "j_u8_rgb_lzw_pred:bits=8,spp=3,comp=lzw,pred=2,pages=2",
        "j_u8_strips_packbits:bits=8,rps=3,comp=packbits,pages=3",
        "j_u8_gray_alpha:bits=8,spp=2,comp=deflate,pred=2",
        "j_u8_rgba_tiles:bits=8,spp=4,tile=16x16,comp=deflate",
        "j_u16_packbits:bits=16,comp=packbits",
        "j_u16_rgb_tiles_lzw:bits=16,spp=3,tile=32x16,comp=lzw",
        "j_s16_deflate:bits=16,fmt=int,comp=deflate",
        "j_s32_zlib:bits=32,fmt=int,comp=zlib,rps=4",
        "j_f32_rgb_lzw:bits=32,fmt=float,spp=3,comp=lzw",
        "j_f64_deflate:bits=64,fmt=float,comp=deflate",
        "j_bit1_packbits:bits=1,w=45,comp=packbits",
        "j_bit4_lzw:bits=4,w=41,comp=lzw",
    };

    private static final Set<String> KEYS = Set.of(
        "name", "w", "h", "spp", "bits", "fmt", "planar", "tile", "rps", "comp", "pred", "order", "big", "pages",
        "t4opt", "fill");

    static final class Unsupported extends Exception {
        private static final long serialVersionUID = 1L;

        Unsupported(String m) { super(m); }
    }

    public static void main(String[] args) {
        try {
            System.exit(run(args));
        } catch (Unsupported e) {
            System.err.println("TiffGen: unsupported by javax.imageio: " + e.getMessage());
            System.exit(2);
        } catch (Exception e) {
            System.err.println("TiffGen: " + e);
            System.exit(1);
        }
    }

    static int run(String[] args) throws Exception {
        if (args.length == 1 && args[0].equals("--list")) {
            for (String c : DEFAULT_CASES) System.out.println(c);
            return 0;
        }
        if (args.length < 2) {
            System.err.println("usage: TiffGen SEED OUTDIR [CASE ...] | TiffGen --list");
            return 1;
        }
        long seed = Long.parseLong(args[0]);
        File dir = new File(args[1]);
        if (!dir.isDirectory() && !dir.mkdirs()) throw new IllegalArgumentException("cannot create " + dir);
        String[] cases = args.length > 2 ? Arrays.copyOfRange(args, 2, args.length) : DEFAULT_CASES;
        for (String c : cases) generate(seed, dir, c);
        return 0;
    }

    static int intKey(Map<String, String> s, String k, int dflt) {
        String v = s.get(k);
        return v == null ? dflt : Integer.parseInt(v);
    }

    static void generate(long seed, File dir, String specText) throws Exception {
        Map<String, String> s = TiffRaw.parseCase(specText);
        for (String k : s.keySet()) {
            if (!KEYS.contains(k)) throw new IllegalArgumentException("unknown key " + k + " in " + specText);
        }
        String name = s.get("name");
        int w = intKey(s, "w", 37), h = intKey(s, "h", 21), spp = intKey(s, "spp", 1);
        int bits = intKey(s, "bits", 8), pages = intKey(s, "pages", 1), pred = intKey(s, "pred", 1);
        int rps = intKey(s, "rps", 0);
        String fmt = s.getOrDefault("fmt", "uint"), comp = s.getOrDefault("comp", "none");
        if (!s.getOrDefault("order", "be").equals("be")) throw new Unsupported("little-endian byte order");
        if (!s.getOrDefault("big", "0").equals("0")) throw new Unsupported("BigTIFF");
        if (intKey(s, "planar", 1) != 1) throw new Unsupported("separate planes (PlanarConfiguration 2)");
        if (spp < 1 || spp > 4) throw new Unsupported(spp + " samples per pixel");
        int dataType = dataType(bits, fmt);
        if (bits < 8 && spp != 1) throw new Unsupported(bits + "-bit samples with " + spp + " samples per pixel");
        String compType = switch (comp) {
            case "none" -> null;
            case "lzw" -> "LZW";
            case "packbits" -> "PackBits";
            case "deflate" -> "Deflate";
            case "zlib" -> "ZLib";
            case "jpeg" -> "JPEG";
            case "rle" -> "CCITT RLE";
            case "g3" -> "CCITT T.4";
            case "g4" -> "CCITT T.6";
            default -> throw new Unsupported("compression " + comp);
        };
        if (pred != 1 && !(pred == 2 && bits == 8 && compType != null && !comp.equals("packbits"))) {
            throw new Unsupported("predictor " + pred + " with " + bits + "-bit samples and compression " + comp);
        }
        int tileW = 0, tileH = 0;
        if (s.containsKey("tile")) {
            String[] t = s.get("tile").split("x");
            tileW = Integer.parseInt(t[0]);
            tileH = Integer.parseInt(t[1]);
        }

        Random rnd = new Random(seed ^ TiffRaw.fnv1a(name));
        File tif = new File(dir, name + ".tif");
        if (tif.exists() && !tif.delete()) throw new IllegalStateException("cannot replace " + tif);
        ByteArrayOutputStream raw = new ByteArrayOutputStream();
        List<Map<String, String>> pageKeys = new ArrayList<>();

        ImageWriter writer = ImageIO.getImageWritersByFormatName("TIFF").next();
        try (ImageOutputStream os = ImageIO.createImageOutputStream(tif)) {
            writer.setOutput(os);
            writer.prepareWriteSequence(null);
            for (int p = 0; p < pages; p++) {
                BufferedImage img = makeImage(w, h, spp, bits, dataType);
                long[] samples = fill(img.getRaster(), rnd, bits, dataType);
                int before = raw.size();
                TiffRaw.appendPage(raw, samples, w, h, spp, bits);
                Map<String, String> k = new LinkedHashMap<>();
                k.put("width", Integer.toString(w));
                k.put("height", Integer.toString(h));
                k.put("samples", Integer.toString(spp));
                k.put("bits", Integer.toString(bits));
                k.put("format", fmt);
                k.put("raw_offset", Integer.toString(before));
                k.put("raw_size", Integer.toString(raw.size() - before));
                pageKeys.add(k);

                ImageWriteParam wp = writer.getDefaultWriteParam();
                if (compType != null) {
                    wp.setCompressionMode(ImageWriteParam.MODE_EXPLICIT);
                    wp.setCompressionType(compType);
                } else {
                    wp.setCompressionMode(ImageWriteParam.MODE_DISABLED);
                }
                if (tileW > 0) {
                    wp.setTilingMode(ImageWriteParam.MODE_EXPLICIT);
                    wp.setTiling(tileW, tileH, 0, 0);
                }
                IIOMetadata md = writer.getDefaultImageMetadata(new ImageTypeSpecifier(img), wp);
                TIFFDirectory tdir = TIFFDirectory.createFromMetadata(md);
                BaselineTIFFTagSet base = BaselineTIFFTagSet.getInstance();
                if (pred != 1) tdir.addTIFFField(new TIFFField(base.getTag(BaselineTIFFTagSet.TAG_PREDICTOR), pred));
                if (s.containsKey("t4opt")) {
                    tdir.addTIFFField(new TIFFField(base.getTag(BaselineTIFFTagSet.TAG_T4_OPTIONS), TIFFTag.TIFF_LONG, 1,
                        new long[] {Long.parseLong(s.get("t4opt"))}));
                }
                if (s.containsKey("fill")) {
                    tdir.addTIFFField(new TIFFField(base.getTag(BaselineTIFFTagSet.TAG_FILL_ORDER), intKey(s, "fill", 1)));
                }
                if (rps > 0) tdir.addTIFFField(new TIFFField(base.getTag(BaselineTIFFTagSet.TAG_ROWS_PER_STRIP), rps));
                writer.writeToSequence(new IIOImage(img, null, tdir.getAsMetadata()), wp);
            }
            writer.endWriteSequence();
        } finally {
            writer.dispose();
        }

        // Describe the structure the plugin actually wrote.
        ImageReader reader = TiffRaw.tiffReader();
        try (ImageInputStream in = ImageIO.createImageInputStream(tif)) {
            reader.setInput(in);
            for (int p = 0; p < pages; p++) TiffRaw.addStructure(reader, p, pageKeys.get(p));
        } finally {
            reader.dispose();
        }
        Map<String, String> pg0 = pageKeys.get(0);
        if (!pg0.get("predictor").equals(Integer.toString(pred))) {
            throw new Unsupported("predictor " + pred + " (the plugin wrote " + pg0.get("predictor") + ")");
        }
        if (rps > 0 && tileW == 0 && !pg0.get("rows_per_strip").equals(Integer.toString(rps))) {
            throw new Unsupported("RowsPerStrip " + rps);
        }

        Map<String, String> global = new LinkedHashMap<>();
        global.put("generator", "java");
        global.put("case", specText);
        global.put("seed", Long.toString(seed));
        global.put("file", name + ".tif");
        global.put("raw", name + ".raw");
        global.put("byte_order", TiffRaw.byteOrder(tif));
        global.put("bigtiff", "0");
        global.put("pages", Integer.toString(pages));
        TiffRaw.writeBytes(new File(dir, name + ".raw"), raw.toByteArray());
        TiffRaw.writeText(new File(dir, name + ".txt"), TiffRaw.describe(global, pageKeys));
    }

    static int dataType(int bits, String fmt) throws Unsupported {
        String k = bits + fmt;
        return switch (k) {
            case "1uint", "4uint", "8uint" -> DataBuffer.TYPE_BYTE;
            case "16uint" -> DataBuffer.TYPE_USHORT;
            case "16int" -> DataBuffer.TYPE_SHORT;
            case "32int" -> DataBuffer.TYPE_INT;
            case "32float" -> DataBuffer.TYPE_FLOAT;
            case "64float" -> DataBuffer.TYPE_DOUBLE;
            default -> throw new Unsupported(bits + "-bit " + fmt + " samples");
        };
    }

    static BufferedImage makeImage(int w, int h, int spp, int bits, int dataType) {
        if (bits == 1) return new BufferedImage(w, h, BufferedImage.TYPE_BYTE_BINARY);
        if (bits == 4) {
            byte[] grey = new byte[16];
            for (int i = 0; i < 16; i++) grey[i] = (byte) (i * 17);
            return new BufferedImage(w, h, BufferedImage.TYPE_BYTE_BINARY, new IndexColorModel(4, 16, grey, grey, grey));
        }
        boolean alpha = spp == 2 || spp == 4;
        ColorSpace cs = ColorSpace.getInstance(spp >= 3 ? ColorSpace.CS_sRGB : ColorSpace.CS_GRAY);
        ComponentColorModel cm = new ComponentColorModel(
            cs, alpha, false, alpha ? Transparency.TRANSLUCENT : Transparency.OPAQUE, dataType);
        return new BufferedImage(cm, cm.createCompatibleWritableRaster(w, h), false, null);
    }

    // Random samples with runs: half of the pixels repeat their left
    // neighbour, so that run-length and dictionary coders meet both cases.
    static long[] fill(WritableRaster r, Random rnd, int bits, int dataType) {
        int w = r.getWidth(), h = r.getHeight(), spp = r.getNumBands();
        long[] out = new long[w * h * spp];
        long[] prev = new long[spp];
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                boolean repeat = x > 0 && rnd.nextBoolean();
                for (int c = 0; c < spp; c++) {
                    long v = repeat ? prev[c] : next(rnd, bits, dataType);
                    switch (dataType) {
                        case DataBuffer.TYPE_FLOAT -> r.setSample(x, y, c, Float.intBitsToFloat((int) v));
                        case DataBuffer.TYPE_DOUBLE -> r.setSample(x, y, c, Double.longBitsToDouble(v));
                        default -> r.setSample(x, y, c, (int) v);
                    }
                    prev[c] = v;
                    out[(y * w + x) * spp + c] = v;
                }
            }
        }
        return out;
    }

    static long next(Random rnd, int bits, int dataType) {
        return switch (dataType) {
            case DataBuffer.TYPE_FLOAT -> Float.floatToRawIntBits((float) (rnd.nextGaussian() * 1000)) & 0xffffffffL;
            case DataBuffer.TYPE_DOUBLE -> Double.doubleToRawLongBits(rnd.nextGaussian() * 1e6);
            case DataBuffer.TYPE_SHORT -> rnd.nextInt(65536) - 32768;
            case DataBuffer.TYPE_INT -> rnd.nextInt();
            default -> rnd.nextInt(1 << bits);
        };
    }
}
