// Times the JDK's javax.imageio TIFF reader and writer on a bilevel fax
// file, for fax_bench.cpp, which starts this program and reports its figures
// beside its own.
//
//   java -cp CLASSES FaxJavaBench FILE WARMUP RUNS
//
// Reads FILE (its first image) WARMUP + RUNS times, then writes the decoded
// image to memory WARMUP + RUNS times with the file's own scheme (Group 4,
// or Group 3 with the file's Group3Options) and RowsPerStrip.  Prints the
// best wall and best CPU times (of the thread doing the work) of the RUNS
// after warm-up, a checksum of the stored bits it decoded (the reader gives
// a WhiteIsZero image with 1 for white, so its bytes are inverted first) and
// the size of the file written:
//   read_best_ms 12.3 read_best_cpu_ms 12.1
//   write_best_ms 23.4 write_best_cpu_ms 23.0
//   checksum 1234567890
//   written_bytes 123456

import java.awt.image.BufferedImage;
import java.awt.image.DataBufferByte;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;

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
import javax.imageio.stream.MemoryCacheImageOutputStream;

public final class FaxJavaBench {
    public static void main(String[] args) throws Exception {
        if (args.length != 3) {
            System.err.println("usage: FaxJavaBench FILE WARMUP RUNS");
            System.exit(2);
        }
        File file = new File(args[0]);
        int warmup = Integer.parseInt(args[1]);
        int runs = Integer.parseInt(args[2]);

        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        BufferedImage img = null;
        int rowsPerStrip = 0, compression = 0;
        long t4Options = -1;
        double readBest = Double.MAX_VALUE, readBestCpu = Double.MAX_VALUE;
        for (int i = 0; i < warmup + runs; i++) {
            ImageReader reader = ImageIO.getImageReadersByFormatName("TIFF").next();
            long t0 = System.nanoTime(), c0 = threads.getCurrentThreadCpuTime();
            try (ImageInputStream in = ImageIO.createImageInputStream(file)) {
                reader.setInput(in);
                img = reader.read(0);
                if (rowsPerStrip == 0) {
                    TIFFDirectory dir = TIFFDirectory.createFromMetadata(reader.getImageMetadata(0));
                    rowsPerStrip = dir.getTIFFField(BaselineTIFFTagSet.TAG_ROWS_PER_STRIP).getAsInt(0);
                    compression = dir.getTIFFField(BaselineTIFFTagSet.TAG_COMPRESSION).getAsInt(0);
                    TIFFField t4 = dir.getTIFFField(BaselineTIFFTagSet.TAG_T4_OPTIONS);
                    if (t4 != null) t4Options = t4.getAsLong(0);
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

        String type = compression == 4 ? "CCITT T.6" : "CCITT T.4";
        double writeBest = Double.MAX_VALUE, writeBestCpu = Double.MAX_VALUE;
        long written = 0;
        for (int i = 0; i < warmup + runs; i++) {
            ImageWriter writer = ImageIO.getImageWritersByFormatName("TIFF").next();
            ByteArrayOutputStream bytes = new ByteArrayOutputStream(4 << 20);
            long t0 = System.nanoTime(), c0 = threads.getCurrentThreadCpuTime();
            try (ImageOutputStream os = new MemoryCacheImageOutputStream(bytes)) {
                writer.setOutput(os);
                ImageWriteParam wp = writer.getDefaultWriteParam();
                wp.setCompressionMode(ImageWriteParam.MODE_EXPLICIT);
                wp.setCompressionType(type);
                IIOMetadata md = writer.getDefaultImageMetadata(new ImageTypeSpecifier(img), wp);
                TIFFDirectory dir = TIFFDirectory.createFromMetadata(md);
                BaselineTIFFTagSet base = BaselineTIFFTagSet.getInstance();
                if (t4Options >= 0) {
                    dir.addTIFFField(new TIFFField(base.getTag(BaselineTIFFTagSet.TAG_T4_OPTIONS),
                        TIFFTag.TIFF_LONG, 1, new long[] {t4Options}));
                }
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
        System.out.println("checksum " + checksum(img));
        System.out.println("written_bytes " + written);
    }

    // Sum of every stored byte times its position, modulo 2^32, rows of
    // (width + 7) / 8 bytes (the width is a multiple of 8 here).
    static long checksum(BufferedImage img) {
        byte[] data = ((DataBufferByte) img.getRaster().getDataBuffer()).getData();
        long sum = 0;
        for (int i = 0; i < data.length; i++) {
            sum = (sum + ((~data[i]) & 0xFF) * (i % 65521 + 1)) & 0xFFFFFFFFL;
        }
        return sum;
    }
}
