// Times the JDK's javax.imageio TIFF reader and writer on an LZW file, for
// lzw_bench.cpp, which starts this program and reports its figures beside
// its own.
//
//   java -cp CLASSES LzwJavaBench FILE WARMUP RUNS
//
// Reads FILE (all of its first image) WARMUP + RUNS times, then writes the
// decoded image to memory WARMUP + RUNS times as LZW with the horizontal
// predictor in strips of the file's RowsPerStrip.  Prints the best wall and
// best CPU times (of the thread doing the work; the JIT compiler and the
// collector run in threads of their own) of the RUNS after warm-up, a
// checksum of the decoded samples and the size of the file written:
//   read_best_ms 123.4 read_best_cpu_ms 120.1
//   write_best_ms 234.5 write_best_cpu_ms 230.2
//   checksum 1234567890
//   written_bytes 12345678

import java.awt.image.BufferedImage;
import java.awt.image.Raster;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.Iterator;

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
import javax.imageio.stream.ImageInputStream;
import javax.imageio.stream.ImageOutputStream;
import javax.imageio.stream.MemoryCacheImageOutputStream;

public final class LzwJavaBench {
    public static void main(String[] args) throws Exception {
        if (args.length != 3) {
            System.err.println("usage: LzwJavaBench FILE WARMUP RUNS");
            System.exit(2);
        }
        File file = new File(args[0]);
        int warmup = Integer.parseInt(args[1]);
        int runs = Integer.parseInt(args[2]);

        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        BufferedImage img = null;
        int rowsPerStrip = 0;
        double readBest = Double.MAX_VALUE, readBestCpu = Double.MAX_VALUE;
        for (int i = 0; i < warmup + runs; i++) {
            ImageReader reader = tiffReader();
            long t0 = System.nanoTime(), c0 = threads.getCurrentThreadCpuTime();
            try (ImageInputStream in = ImageIO.createImageInputStream(file)) {
                reader.setInput(in);
                img = reader.read(0);
                if (rowsPerStrip == 0) {
                    TIFFDirectory dir = TIFFDirectory.createFromMetadata(reader.getImageMetadata(0));
                    rowsPerStrip = dir.getTIFFField(BaselineTIFFTagSet.TAG_ROWS_PER_STRIP).getAsInt(0);
                }
            } finally {
                reader.dispose();
            }
            double ms = (System.nanoTime() - t0) / 1e6;
            double cpu = (threads.getCurrentThreadCpuTime() - c0) / 1e6;
            if (i >= warmup) {
                readBest = Math.min(readBest, ms);
                readBestCpu = Math.min(readBestCpu, cpu);
            }
        }

        double writeBest = Double.MAX_VALUE, writeBestCpu = Double.MAX_VALUE;
        long written = 0;
        for (int i = 0; i < warmup + runs; i++) {
            ImageWriter writer = ImageIO.getImageWritersByFormatName("TIFF").next();
            ByteArrayOutputStream bytes = new ByteArrayOutputStream(64 << 20);
            long t0 = System.nanoTime(), c0 = threads.getCurrentThreadCpuTime();
            try (ImageOutputStream os = new MemoryCacheImageOutputStream(bytes)) {
                writer.setOutput(os);
                ImageWriteParam wp = writer.getDefaultWriteParam();
                wp.setCompressionMode(ImageWriteParam.MODE_EXPLICIT);
                wp.setCompressionType("LZW");
                IIOMetadata md = writer.getDefaultImageMetadata(new ImageTypeSpecifier(img), wp);
                TIFFDirectory dir = TIFFDirectory.createFromMetadata(md);
                BaselineTIFFTagSet base = BaselineTIFFTagSet.getInstance();
                dir.addTIFFField(new TIFFField(base.getTag(BaselineTIFFTagSet.TAG_PREDICTOR), 2));
                dir.addTIFFField(new TIFFField(base.getTag(BaselineTIFFTagSet.TAG_ROWS_PER_STRIP), rowsPerStrip));
                writer.write(null, new IIOImage(img, null, dir.getAsMetadata()), wp);
            } finally {
                writer.dispose();
            }
            double ms = (System.nanoTime() - t0) / 1e6;
            double cpu = (threads.getCurrentThreadCpuTime() - c0) / 1e6;
            if (i >= warmup) {
                writeBest = Math.min(writeBest, ms);
                writeBestCpu = Math.min(writeBestCpu, cpu);
            }
            written = bytes.size();
        }

        System.out.printf("read_best_ms %.3f read_best_cpu_ms %.3f%n", readBest, readBestCpu);
        System.out.printf("write_best_ms %.3f write_best_cpu_ms %.3f%n", writeBest, writeBestCpu);
        System.out.println("checksum " + checksum(img.getRaster()));
        System.out.println("written_bytes " + written);
    }

    static ImageReader tiffReader() {
        Iterator<ImageReader> it = ImageIO.getImageReadersByFormatName("TIFF");
        return it.next();
    }

    // Sum of every sample times its position, modulo 2^32, row by row with
    // the samples of a pixel together.
    static long checksum(Raster r) {
        int w = r.getWidth(), h = r.getHeight(), bands = r.getNumBands();
        int[] row = new int[w * bands];
        long sum = 0, pos = 0;
        for (int y = 0; y < h; y++) {
            r.getPixels(0, y, w, 1, row);
            for (int v : row) {
                sum = (sum + (v & 0xFF) * (pos % 65521 + 1)) & 0xFFFFFFFFL;
                pos++;
            }
        }
        return sum;
    }
}
