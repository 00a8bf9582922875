// Reads the first image of TIFF files with the JDK's TIFF plugin and writes
// BufferedImage.getRGB of every pixel, row by row from the top, as
// little-endian 32-bit ARGB values.
//
//   java -cp CLASSES TiffRgb IN.tif OUT.argb [IN.tif OUT.argb ...]
//
// Exit status 0 on success, 3 when the plugin cannot read a file.

import java.awt.image.BufferedImage;
import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;

import javax.imageio.ImageIO;

public final class TiffRgb {
    public static void main(String[] args) throws IOException {
        if (args.length == 0 || args.length % 2 != 0) {
            System.err.println("usage: TiffRgb IN.tif OUT.argb [IN.tif OUT.argb ...]");
            System.exit(2);
        }
        for (int k = 0; k < args.length; k += 2) {
            if (!convert(args[k], args[k + 1])) System.exit(3);
        }
    }

    static boolean convert(String in, String outPath) throws IOException {
        BufferedImage img;
        try {
            img = ImageIO.read(new File(in));
        } catch (IOException e) {
            System.err.println(e);
            img = null;
        }
        if (img == null) {
            System.err.println(in + ": not readable");
            return false;
        }
        int w = img.getWidth();
        int h = img.getHeight();
        byte[] out = new byte[w * h * 4];
        int i = 0;
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                int v = img.getRGB(x, y);
                out[i++] = (byte) v;
                out[i++] = (byte) (v >>> 8);
                out[i++] = (byte) (v >>> 16);
                out[i++] = (byte) (v >>> 24);
            }
        }
        try (OutputStream os = new FileOutputStream(outPath)) {
            os.write(out);
        }
        return true;
    }
}
