// Reads a TIFF file with the JDK's own TIFF plugin (javax.imageio) and
// dumps every page's decoded samples and structure (see TiffRaw for the
// formats): OUTPREFIX.txt and OUTPREFIX.raw.
//
//   java -cp CLASSES TiffCheck IN.tif OUTPREFIX [IN.tif OUTPREFIX ...]
//
// Exit status 0 on success; 3 when the plugin cannot read a file (its
// description then holds "error=..."); 1 on usage or I/O errors.  The
// plugin reads classic TIFF only, not BigTIFF.

import java.awt.image.BufferedImage;
import java.awt.image.DataBuffer;
import java.awt.image.MultiPixelPackedSampleModel;
import java.awt.image.Raster;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

import javax.imageio.ImageIO;
import javax.imageio.ImageReader;
import javax.imageio.stream.ImageInputStream;

public final class TiffCheck {
    public static void main(String[] args) {
        if (args.length == 0 || args.length % 2 != 0) {
            System.err.println("usage: TiffCheck IN.tif OUTPREFIX [IN.tif OUTPREFIX ...]");
            System.exit(1);
        }
        int status = 0;
        for (int i = 0; i < args.length; i += 2) status = Math.max(status, check(new File(args[i]), args[i + 1]));
        System.exit(status);
    }

    static int check(File in, String prefix) {
        File txt = new File(prefix + ".txt");
        File rawFile = new File(prefix + ".raw");
        Map<String, String> global = new LinkedHashMap<>();
        List<Map<String, String>> pages = new ArrayList<>();
        ByteArrayOutputStream raw = new ByteArrayOutputStream();
        global.put("generator", "java-reader");
        global.put("file", in.getName());
        global.put("raw", rawFile.getName());
        int status = 0;
        try {
            global.put("byte_order", TiffRaw.byteOrder(in));
            ImageReader reader = TiffRaw.tiffReader();
            try (ImageInputStream is = ImageIO.createImageInputStream(in)) {
                reader.setInput(is);
                int n = reader.getNumImages(true);
                for (int p = 0; p < n; p++) pages.add(readPage(reader, p, raw));
            } finally {
                reader.dispose();
            }
        } catch (Exception e) {
            global.put("error", String.valueOf(e).replace('\n', ' '));
            System.err.println("TiffCheck: " + in + ": " + e);
            status = 3;
        }
        global.put("pages", Integer.toString(pages.size()));
        try {
            TiffRaw.writeBytes(rawFile, raw.toByteArray());
            TiffRaw.writeText(txt, TiffRaw.describe(global, pages));
        } catch (Exception e) {
            System.err.println("TiffCheck: " + e);
            status = 1;
        }
        return status;
    }

    static Map<String, String> readPage(ImageReader reader, int p, ByteArrayOutputStream raw) throws Exception {
        BufferedImage img = reader.read(p);
        Raster r = img.getRaster();
        int w = r.getWidth(), h = r.getHeight(), spp = r.getNumBands();
        int type = r.getDataBuffer().getDataType();
        boolean packed = r.getSampleModel() instanceof MultiPixelPackedSampleModel;
        int bits = packed ? r.getSampleModel().getSampleSize(0) : DataBuffer.getDataTypeSize(type);
        String fmt = switch (type) {
            case DataBuffer.TYPE_SHORT, DataBuffer.TYPE_INT -> "int";
            case DataBuffer.TYPE_FLOAT, DataBuffer.TYPE_DOUBLE -> "float";
            default -> "uint";
        };
        long[] samples = new long[w * h * spp];
        int i = 0;
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                for (int c = 0; c < spp; c++) {
                    int px = r.getMinX() + x, py = r.getMinY() + y;
                    samples[i++] = switch (type) {
                        case DataBuffer.TYPE_FLOAT -> Float.floatToRawIntBits(r.getSampleFloat(px, py, c));
                        case DataBuffer.TYPE_DOUBLE -> Double.doubleToRawLongBits(r.getSampleDouble(px, py, c));
                        default -> r.getSample(px, py, c);
                    };
                }
            }
        }
        Map<String, String> k = new LinkedHashMap<>();
        int before = raw.size();
        TiffRaw.appendPage(raw, samples, w, h, spp, bits);
        k.put("width", Integer.toString(w));
        k.put("height", Integer.toString(h));
        k.put("samples", Integer.toString(spp));
        k.put("bits", Integer.toString(bits));
        k.put("format", fmt);
        k.put("raw_offset", Integer.toString(before));
        k.put("raw_size", Integer.toString(raw.size() - before));
        TiffRaw.addStructure(reader, p, k);
        return k;
    }
}
