#!/usr/bin/python3
"""Writes and reads TIFF files with tifffile (without imagecodecs).

  gen_tifffile.py gen SEED OUTDIR [CASE ...]   no CASE: the default list
  gen_tifffile.py list                         prints the default list
  gen_tifffile.py read IN.tif OUTPREFIX [IN.tif OUTPREFIX ...]
                                               dumps OUTPREFIX.txt and .raw

Each generated case NAME gives NAME.tif, NAME.raw (the exact samples the
writer was given) and NAME.txt (a description).

CASE is "name:key=value,...".  Keys and defaults: w=37, h=21, spp=1,
bits=8, fmt=uint (uint|int|float), planar=1 (2: separate planes),
tile=WxH (multiples of 16; absent: strips), rps=N (rows per strip),
comp=none (none|zlib|deflate|lzma: zlib writes Compression 8, deflate
32946), pred=1 (2: horizontal, integers only, needs compression),
order=le (le|be), big=0 (1: BigTIFF), pages=1.  bits=1 writes a bilevel
image (1 sample).  Without imagecodecs tifffile cannot write LZW,
PackBits, JPEG, ZSTD, WebP, the floating-point predictor or 2..7-bit
samples; such requests exit with status 2.

Raw layout: the pages one after the other; each page row by row, the
samples of a pixel next to each other (whatever the file's planar
configuration); samples of 8 bits and more in little-endian order (floats
as their IEEE bit patterns); samples below 8 bits packed with the most
significant bit first, each row padded to a whole byte.

Description: "key=value" lines; the keys of the whole file first, then for
each page a line "[page N]" followed by that page's keys.  The read mode
adds one "tag.NUMBER=TYPE:COUNT:VALUES" line per tag (values separated by
spaces, ASCII escaped, bytes in hex); a page that cannot be decoded gets an
"error=..." key and the exit status is 3.
"""

import os
import sys

import numpy
import tifffile

DEFAULT_CASES = [
    "t_u8:bits=8",
    "t_u8_be:bits=8,order=be",
    "t_u8_rgb_planar:bits=8,spp=3,planar=2",
    "t_u8_rgb_zlib_pred:bits=8,spp=3,comp=zlib,pred=2,pages=2",
    "t_u8_tiles:bits=8,w=40,h=35,tile=16x16,comp=deflate",
    "t_u8_rgb_tiles_planar_be:bits=8,spp=3,w=33,h=20,tile=32x16,planar=2,order=be",
    "t_i8:bits=8,fmt=int,rps=4",
    "t_u16_be_big:bits=16,order=be,big=1",
    "t_i16_lzma_pred:bits=16,fmt=int,comp=lzma,pred=2",
    "t_u32_strips:bits=32,rps=5,comp=deflate,pred=2,order=be",
    "t_i32_big_tiles:bits=32,fmt=int,big=1,tile=16x16",
    "t_u64:bits=64,comp=zlib",
    "t_i64_be:bits=64,fmt=int,order=be,big=1,pages=2",
    "t_f16:bits=16,fmt=float",
    "t_f32_rgb:bits=32,fmt=float,spp=3,comp=zlib",
    "t_f64_be_big_planar:bits=64,fmt=float,spp=2,planar=2,order=be,big=1",
    "t_bit1:bits=1,w=45",
    "t_bit1_tiles_be:bits=1,w=40,h=20,tile=16x16,order=be",
    "t_u8_rgba_pages:bits=8,spp=4,pages=3,rps=7",
]

KEYS = {"w", "h", "spp", "bits", "fmt", "planar", "tile", "rps", "comp", "pred", "order", "big", "pages"}
COMPRESSION = {"none": None, "zlib": 8, "deflate": 32946, "lzma": 34925}
FORMAT_NAMES = {1: "uint", 2: "int", 3: "float"}


class Unsupported(Exception):
    pass


def parse_case(recipe):
    name, _, rest = recipe.partition(":")
    if not name or not all(c.isalnum() or c in "_.-" for c in name):
        raise ValueError(f"bad case name: {name!r}")
    keys = {}
    for item in filter(None, rest.split(",")):
        k, eq, v = item.partition("=")
        if not eq or k not in KEYS:
            raise ValueError(f"bad case item {item!r} in {recipe!r}")
        keys[k] = v
    return name, keys


def fnv1a(text):
    h = 0xCBF29CE484222325
    for b in text.encode():
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def dtype_for(bits, fmt):
    if bits == 1 and fmt == "uint":
        return numpy.dtype(bool)
    kind = {"uint": "u", "int": "i", "float": "f"}.get(fmt)
    if kind is None or bits not in (8, 16, 32, 64) or (kind == "f" and bits == 8):
        raise Unsupported(f"{bits}-bit {fmt} samples")
    return numpy.dtype(f"{kind}{bits // 8}")


def random_page(rng, h, w, spp, dtype):
    """Random samples where half of the pixels repeat their left neighbour."""
    shape = (h, w, spp)
    if dtype == bool:
        values = rng.integers(0, 2, shape).astype(bool)
    elif dtype.kind == "f":
        values = (rng.standard_normal(shape) * 1000).astype(dtype)
    else:
        info = numpy.iinfo(dtype)
        values = rng.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)
    repeat = rng.random((h, w)) < 0.5
    repeat[:, 0] = False
    source = numpy.where(repeat, 0, numpy.arange(w)[numpy.newaxis, :])
    source = numpy.maximum.accumulate(source, axis=1)
    return numpy.take_along_axis(values, source[:, :, numpy.newaxis], axis=1)


def raw_bytes(page, bits):
    """page: (h, w, spp) array -> bytes in the raw layout."""
    if bits < 8:
        h = page.shape[0]
        return numpy.packbits(page.reshape(h, -1).astype(numpy.uint8), axis=1).tobytes()
    return page.astype(page.dtype.newbyteorder("<"), copy=False).tobytes()


def page_keys(page, tif):
    k = {
        "width": page.imagewidth,
        "height": page.imagelength,
        "samples": page.samplesperpixel,
        "bits": page.bitspersample,
        "format": FORMAT_NAMES.get(int(page.sampleformat), str(int(page.sampleformat))),
        "compression": int(page.compression),
        "predictor": int(page.predictor),
        "photometric": int(page.photometric),
        "planar": int(page.planarconfig),
        "tiled": int(page.is_tiled),
    }
    if page.is_tiled:
        k["tile_width"] = page.tilewidth
        k["tile_height"] = page.tilelength
    else:
        k["rows_per_strip"] = page.rowsperstrip
    return k


def describe(global_keys, pages):
    lines = [f"{k}={v}" for k, v in global_keys.items()]
    for i, keys in enumerate(pages):
        lines.append(f"[page {i}]")
        lines += [f"{k}={v}" for k, v in keys.items()]
    return "\n".join(lines) + "\n"


def generate(seed, outdir, recipe):
    name, keys = parse_case(recipe)
    w, h = int(keys.get("w", 37)), int(keys.get("h", 21))
    spp, bits = int(keys.get("spp", 1)), int(keys.get("bits", 8))
    fmt, pages = keys.get("fmt", "uint"), int(keys.get("pages", 1))
    planar, pred = int(keys.get("planar", 1)), int(keys.get("pred", 1))
    comp = keys.get("comp", "none")
    if comp not in COMPRESSION:
        raise Unsupported(f"compression {comp} (tifffile needs imagecodecs for it)")
    if pred not in (1, 2) or (pred == 2 and (comp == "none" or fmt == "float")):
        raise Unsupported(f"predictor {pred} with {fmt} samples and compression {comp}")
    dtype = dtype_for(bits, fmt)
    if bits == 1 and spp != 1:
        raise Unsupported("bilevel images with more than one sample")
    if bits == 1 and comp != "none":
        raise Unsupported("compressed bilevel images")
    options = {
        "photometric": "rgb" if spp >= 3 else "minisblack",
        "planarconfig": "separate" if planar == 2 else "contig",
        "compression": COMPRESSION[comp],
        "predictor": 2 if pred == 2 else None,
        "metadata": None,
    }
    if spp in (2, 4):
        options["extrasamples"] = [2]
    if "tile" in keys:
        tw, th = (int(v) for v in keys["tile"].split("x"))
        options["tile"] = (th, tw)
    if "rps" in keys:
        options["rowsperstrip"] = int(keys["rps"])

    rng = numpy.random.default_rng([seed, fnv1a(name)])
    path = os.path.join(outdir, name + ".tif")
    raw = bytearray()
    raw_ranges = []
    byteorder = ">" if keys.get("order", "le") == "be" else "<"
    with tifffile.TiffWriter(path, bigtiff=keys.get("big", "0") == "1", byteorder=byteorder) as writer:
        for _ in range(pages):
            page = random_page(rng, h, w, spp, dtype)
            start = len(raw)
            raw += raw_bytes(page, bits)
            raw_ranges.append((start, len(raw) - start))
            data = page
            if spp == 1:
                data = page[:, :, 0]
            elif planar == 2:
                data = numpy.moveaxis(page, 2, 0)
            writer.write(data, **options)

    # Describe the structure tifffile actually wrote.
    with tifffile.TiffFile(path) as tif:
        if len(tif.pages) != pages:
            raise RuntimeError(f"{name}: wrote {pages} pages, found {len(tif.pages)}")
        page_list = []
        for page, (start, size) in zip(tif.pages, raw_ranges):
            k = page_keys(page, tif)
            k["raw_offset"], k["raw_size"] = start, size
            page_list.append(k)
        global_keys = {
            "generator": "tifffile",
            "case": recipe,
            "seed": seed,
            "file": name + ".tif",
            "raw": name + ".raw",
            "byte_order": "le" if tif.byteorder == "<" else "be",
            "bigtiff": int(tif.is_bigtiff),
            "pages": pages,
        }
    if page_list[0]["predictor"] != pred:
        raise Unsupported(f"predictor {pred} (tifffile wrote {page_list[0]['predictor']})")
    with open(os.path.join(outdir, name + ".raw"), "wb") as f:
        f.write(raw)
    with open(os.path.join(outdir, name + ".txt"), "w", encoding="utf-8") as f:
        f.write(describe(global_keys, page_list))


def tag_text(tag):
    value = tag.value
    if isinstance(value, bytes):
        text = value.hex()
    elif isinstance(value, str):
        text = value.encode("unicode_escape").decode("ascii")
    elif isinstance(value, (tuple, list, numpy.ndarray)):
        text = " ".join(str(int(v)) if isinstance(v, (bool, numpy.bool_)) or hasattr(v, "__index__") else repr(float(v))
                        for v in numpy.asarray(value).ravel().tolist())
    elif isinstance(value, float):
        text = repr(value)
    elif hasattr(value, "__index__"):
        text = str(int(value))
    else:
        text = str(value).replace("\n", " ")
    return f"{int(tag.dtype)}:{tag.count}:{text}"


def read(path, prefix):
    try:
        return read_file(path, prefix)
    except Exception as e:  # noqa: BLE001 - unreadable file: reported in its description
        with open(prefix + ".raw", "wb"):
            pass
        with open(prefix + ".txt", "w", encoding="utf-8") as f:
            f.write(describe({"generator": "tifffile-reader", "file": os.path.basename(path),
                              "raw": os.path.basename(prefix) + ".raw", "pages": 0,
                              "error": f"{type(e).__name__}: {e}".replace("\n", " ")}, []))
        print(f"gen_tifffile: {path}: {type(e).__name__}: {e}", file=sys.stderr)
        return 3


def read_file(path, prefix):
    raw = bytearray()
    status = 0
    pages = []
    with tifffile.TiffFile(path) as tif:
        global_keys = {
            "generator": "tifffile-reader",
            "file": os.path.basename(path),
            "raw": os.path.basename(prefix) + ".raw",
            "byte_order": "le" if tif.byteorder == "<" else "be",
            "bigtiff": int(tif.is_bigtiff),
            "pages": len(tif.pages),
        }
        for page in tif.pages:
            k = page_keys(page, tif)
            try:
                data = page.asarray()
                separate, depth, length, width, contig = page.shaped
                if depth != 1:
                    raise ValueError("volumetric pages are not dumped")
                data = data.reshape(separate, length, width, contig)
                data = numpy.moveaxis(data, 0, 2).reshape(length, width, separate * contig)
                start = len(raw)
                raw += raw_bytes(data, page.bitspersample)
                k["raw_offset"], k["raw_size"] = start, len(raw) - start
            except Exception as e:  # noqa: BLE001 - reported in the description
                k["error"] = f"{type(e).__name__}: {e}".replace("\n", " ")
                status = 3
            for tag in page.tags.values():
                k[f"tag.{tag.code}"] = tag_text(tag)
            pages.append(k)
    with open(prefix + ".raw", "wb") as f:
        f.write(raw)
    with open(prefix + ".txt", "w", encoding="utf-8") as f:
        f.write(describe(global_keys, pages))
    return status


def main(argv):
    try:
        if len(argv) == 2 and argv[1] == "list":
            print("\n".join(DEFAULT_CASES))
            return 0
        if len(argv) >= 4 and argv[1] == "gen":
            seed, outdir = int(argv[2]), argv[3]
            os.makedirs(outdir, exist_ok=True)
            for recipe in argv[4:] or DEFAULT_CASES:
                generate(seed, outdir, recipe)
            return 0
        if len(argv) >= 4 and len(argv) % 2 == 0 and argv[1] == "read":
            return max(read(argv[i], argv[i + 1]) for i in range(2, len(argv), 2))
    except Unsupported as e:
        print(f"gen_tifffile: unsupported without imagecodecs: {e}", file=sys.stderr)
        return 2
    except Exception as e:  # noqa: BLE001 - a message and a status for the C++ caller
        print(f"gen_tifffile: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
