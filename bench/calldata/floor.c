/* The floor for calldata on a document: the fastest way to do its I/O alone.
 * Maps the file with MAP_POPULATE, loads every byte of it once, in the widest
 * loads the CPU has (as glibc offers them), and writes a line of 1.5 times its size (about the
 * calldata's hex) from one reused 64 KiB buffer in writes of CHUNK bytes
 * (whole pages), the loads spread evenly between the writes. Any program that
 * reads the whole document and prints its calldata does at least this.
 * With --passes 2 it loads every byte twice, all of them before the first
 * write, as a program must that checks the whole document before it writes
 * (the bound for one thread that checks, then decodes).
 * With --store the last pass also stores the line into the buffer before it
 * goes out, 96 bytes for every 64 loaded (at the same width, in registers), as
 * a program must that makes the bytes it writes; without it the buffer is
 * filled once, so the floor leaves out the cost of making the line.
 * With --threads T (T > 1) the loads are shared by T threads, each taking
 * its own part of the document: every pass before the last on all T, the last
 * on T - 1 while the first thread writes the line meanwhile, as a program must
 * that loads on threads and writes one line in order through one descriptor.
 * Starting the threads is counted, as it is for such a program; each
 * populates its part of the mapping first and lets go of it at the end.
 *   calldata_floor [--chunk BYTES] [--pipe-size BYTES] [--passes P] [--store] [--threads T] FILE
 *   calldata_floor --width     prints the width it loads with: avx512, avx2, base
 * Into a pipe it first makes the pipe hold 1 MiB (--pipe-size; 0 leaves it
 * as it is): a writer that fills a pipe sleeps until the reader has emptied
 * it, and on this virtual machine each sleep and wake costs more than the
 * copy. By default the chunk is 64 KiB, the fastest that
 * bench/calldata/floor_sweep.sh measured to /dev/null and into the enlarged
 * pipe; 12 KiB into a pipe that cannot be enlarged (in its 64 KiB, a few
 * pages at a time keep the writer and the reader copying side by side). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <immintrin.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#endif

enum { bufSize = 64 * 1024, page = 4096, threadedChunk = 1024 * 1024 };

/* Folds [p, p + n) (n a multiple of 64) into the 64 bytes at acc, 64 bytes a
 * step in the widest loads the CPU has, as glibc reports it (so that
 * GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F, or -AVX512F,-AVX2, gives the
 * floor of a narrower CPU). Each form keeps its accumulators in registers: a
 * fold that spills them to the stack every step measures the stack, not the
 * loads (objdump -d shows one load and one xor per register a step, and no
 * store in the loop). */
__attribute__((target("avx512f"))) static void fold512(const unsigned char* p, size_t n,
                                                       unsigned char* acc) {
    __m512i a = _mm512_loadu_si512(acc);
    for (size_t i = 0; i < n; i += 64) a = _mm512_xor_si512(a, _mm512_loadu_si512(p + i));
    _mm512_storeu_si512(acc, a);
}

__attribute__((target("avx2"))) static void fold256(const unsigned char* p, size_t n,
                                                    unsigned char* acc) {
    __m256i a = _mm256_loadu_si256((const __m256i*)acc);
    __m256i b = _mm256_loadu_si256((const __m256i*)(acc + 32));
    for (size_t i = 0; i < n; i += 64) {
        a = _mm256_xor_si256(a, _mm256_loadu_si256((const __m256i*)(p + i)));
        b = _mm256_xor_si256(b, _mm256_loadu_si256((const __m256i*)(p + i + 32)));
    }
    _mm256_storeu_si256((__m256i*)acc, a);
    _mm256_storeu_si256((__m256i*)(acc + 32), b);
}

static void fold128(const unsigned char* p, size_t n, unsigned char* acc) {
    __m128i a = _mm_loadu_si128((const __m128i*)acc);
    __m128i b = _mm_loadu_si128((const __m128i*)(acc + 16));
    __m128i c = _mm_loadu_si128((const __m128i*)(acc + 32));
    __m128i d = _mm_loadu_si128((const __m128i*)(acc + 48));
    for (size_t i = 0; i < n; i += 64) {
        a = _mm_xor_si128(a, _mm_loadu_si128((const __m128i*)(p + i)));
        b = _mm_xor_si128(b, _mm_loadu_si128((const __m128i*)(p + i + 16)));
        c = _mm_xor_si128(c, _mm_loadu_si128((const __m128i*)(p + i + 32)));
        d = _mm_xor_si128(d, _mm_loadu_si128((const __m128i*)(p + i + 48)));
    }
    _mm_storeu_si128((__m128i*)acc, a);
    _mm_storeu_si128((__m128i*)(acc + 16), b);
    _mm_storeu_si128((__m128i*)(acc + 32), c);
    _mm_storeu_si128((__m128i*)(acc + 48), d);
}

typedef void (*Fold)(const unsigned char*, size_t, unsigned char*);

/* The folds above that also store 96 bytes at out for every 64 they load:
 * the 64, then 32 made from them (so that no store is dropped). */
__attribute__((target("avx512f"))) static void store512(const unsigned char* p, size_t n,
                                                        unsigned char* acc, char* out) {
    __m512i a = _mm512_loadu_si512(acc);
    for (size_t i = 0; i < n; i += 64, out += 96) {
        const __m512i v = _mm512_loadu_si512(p + i);
        a = _mm512_xor_si512(a, v);
        _mm512_storeu_si512(out, v);
        _mm256_storeu_si256((__m256i*)(out + 64), _mm512_castsi512_si256(a));
    }
    _mm512_storeu_si512(acc, a);
}

__attribute__((target("avx2"))) static void store256(const unsigned char* p, size_t n,
                                                     unsigned char* acc, char* out) {
    __m256i a = _mm256_loadu_si256((const __m256i*)acc);
    __m256i b = _mm256_loadu_si256((const __m256i*)(acc + 32));
    for (size_t i = 0; i < n; i += 64, out += 96) {
        const __m256i v = _mm256_loadu_si256((const __m256i*)(p + i));
        const __m256i w = _mm256_loadu_si256((const __m256i*)(p + i + 32));
        a = _mm256_xor_si256(a, v);
        b = _mm256_xor_si256(b, w);
        _mm256_storeu_si256((__m256i*)out, v);
        _mm256_storeu_si256((__m256i*)(out + 32), w);
        _mm256_storeu_si256((__m256i*)(out + 64), _mm256_xor_si256(v, w));
    }
    _mm256_storeu_si256((__m256i*)acc, a);
    _mm256_storeu_si256((__m256i*)(acc + 32), b);
}

static void store128(const unsigned char* p, size_t n, unsigned char* acc, char* out) {
    __m128i a = _mm_loadu_si128((const __m128i*)acc);
    __m128i b = _mm_loadu_si128((const __m128i*)(acc + 16));
    __m128i c = _mm_loadu_si128((const __m128i*)(acc + 32));
    __m128i d = _mm_loadu_si128((const __m128i*)(acc + 48));
    for (size_t i = 0; i < n; i += 64, out += 96) {
        const __m128i v0 = _mm_loadu_si128((const __m128i*)(p + i));
        const __m128i v1 = _mm_loadu_si128((const __m128i*)(p + i + 16));
        const __m128i v2 = _mm_loadu_si128((const __m128i*)(p + i + 32));
        const __m128i v3 = _mm_loadu_si128((const __m128i*)(p + i + 48));
        a = _mm_xor_si128(a, v0);
        b = _mm_xor_si128(b, v1);
        c = _mm_xor_si128(c, v2);
        d = _mm_xor_si128(d, v3);
        _mm_storeu_si128((__m128i*)out, v0);
        _mm_storeu_si128((__m128i*)(out + 16), v1);
        _mm_storeu_si128((__m128i*)(out + 32), v2);
        _mm_storeu_si128((__m128i*)(out + 48), v3);
        _mm_storeu_si128((__m128i*)(out + 64), _mm_xor_si128(v0, v1));
        _mm_storeu_si128((__m128i*)(out + 80), _mm_xor_si128(v2, v3));
    }
    _mm_storeu_si128((__m128i*)acc, a);
    _mm_storeu_si128((__m128i*)(acc + 16), b);
    _mm_storeu_si128((__m128i*)(acc + 32), c);
    _mm_storeu_si128((__m128i*)(acc + 48), d);
}

typedef void (*Store)(const unsigned char*, size_t, unsigned char*, char*);

/* The width glibc offers, as the calldata command picks its own. */
static const char* width(Fold* f, Store* s) {
#if __has_include(<sys/platform/x86.h>)
    if (CPU_FEATURE_ACTIVE(AVX512F)) {
        *f = fold512;
        *s = store512;
        return "avx512";
    }
    if (CPU_FEATURE_ACTIVE(AVX2)) {
        *f = fold256;
        *s = store256;
        return "avx2";
    }
#endif
    *f = fold128;
    *s = store128;
    return "base";
}

static int writeAll(const char* p, size_t n) {
    while (n != 0) {
        const ssize_t w = write(STDOUT_FILENO, p, n);
        if (w <= 0) return 0;
        p += w;
        n -= (size_t)w;
    }
    return 1;
}

/* What the threads share: the document, how many passes and threads, the
 * fold, and the barrier they meet at before the first pass and between passes. */
struct Shared {
    const unsigned char* in;
    size_t n;
    unsigned long passes, threads;
    Fold fold;
    pthread_barrier_t passed;
};
struct Part {
    struct Shared* shared;
    unsigned long index;
    uint64_t acc[8];
};
/* Part `index` of `parts` of the document's whole 64-byte steps: [*from, *to). */
static void partOf(const struct Shared* s, unsigned long parts, unsigned long index, size_t* from,
                   size_t* to) {
    const size_t blocks = s->n / 64;
    *from = blocks * index / parts * 64;
    *to = blocks * (index + 1) / parts * 64;
}
static void foldPart(struct Part* t, unsigned long parts, unsigned long index) {
    const struct Shared* s = t->shared;
    size_t from, to;
    partOf(s, parts, index, &from, &to);
    s->fold(s->in + from, to - from, (unsigned char*)t->acc);
}
/* A thread's part of the mapping populated by the thread, so that no single
 * thread maps the whole document first, as a threaded program need not (the
 * last part with the bytes after the last whole step). */
static void populatePart(const struct Shared* s, unsigned long index) {
    size_t from, to;
    partOf(s, s->threads, index, &from, &to);
    if (index + 1 == s->threads) to = s->n;
    const uintptr_t lo = ((uintptr_t)s->in + from) / page * page;
    madvise((void*)lo, (uintptr_t)s->in + to - lo, MADV_POPULATE_READ);
}
static void* loadParts(void* arg) {
    struct Part* t = arg;
    struct Shared* s = t->shared;
    pthread_barrier_wait(&s->passed);
    populatePart(s, t->index);
    for (unsigned long p = 1; p < s->passes; ++p) {
        foldPart(t, s->threads, t->index);
        pthread_barrier_wait(&s->passed);
    }
    /* The last pass without the first thread, which writes. */
    foldPart(t, s->threads - 1, t->index - 1);
    /* Its part's pages let go here: the process's end would unmap them all on
     * one thread (milliseconds at 512 MiB), as a threaded program need not.
     * Split at whole 2 MiB of addresses, so that no two threads share a page
     * table. */
    const uintptr_t huge = 2u << 20, begin = (uintptr_t)s->in, end = begin + s->n;
    const uintptr_t base = begin / huge * huge, parts = s->threads - 1;
    const uintptr_t step = ((end - base) / parts / huge + 1) * huge;
    const uintptr_t from = base + step * (t->index - 1), to = from + step;
    const uintptr_t lo = from < begin ? begin : from, hi = to > end ? end : to;
    if (lo < hi) madvise((void*)lo, hi - lo, MADV_DONTNEED);
    return NULL;
}
/* The --threads form: every byte loaded `passes` times on `threads` threads,
 * the line written by this one during the last pass. */
static int threadedFloor(const unsigned char* in, size_t n, unsigned long passes,
                         unsigned long threads, Fold fold, const char* buf, size_t chunk) {
    struct Shared s = {in, n, passes, threads, fold, {{0}}};
    struct Part* part = calloc(threads, sizeof *part);
    pthread_t* id = calloc(threads, sizeof *id);
    if (part == NULL || id == NULL || pthread_barrier_init(&s.passed, NULL, (unsigned)threads))
        return 0;
    for (unsigned long t = 0; t < threads; ++t) part[t] = (struct Part){&s, t, {0}};
    for (unsigned long t = 1; t < threads; ++t)
        if (pthread_create(&id[t], NULL, loadParts, &part[t]) != 0) return 0;
    /* Every thread made before any populates: a thread's stack is mapped
     * under the lock of the address space that populating holds. */
    pthread_barrier_wait(&s.passed);
    populatePart(&s, 0);
    for (unsigned long p = 1; p < passes; ++p) {
        foldPart(&part[0], threads, 0);
        pthread_barrier_wait(&s.passed);
    }
    int ok = 1;
    for (size_t left = n + n / 2; ok && left != 0;) {
        const size_t take = left < chunk ? left : chunk;
        ok = writeAll(buf, take);
        left -= take;
    }
    uint64_t all = 0;
    for (unsigned long t = 1; t < threads; ++t) pthread_join(id[t], NULL);
    for (unsigned long t = 0; t < threads; ++t)
        for (int k = 0; k < 8; ++k) all ^= part[t].acc[k];
    for (size_t i = n / 64 * 64; i < n; ++i) all ^= in[i];
    __asm__ volatile("" : : "r"(all));
    free(part);
    free(id);
    return ok;
}
int main(int argc, char** argv) {
    size_t chunk = 0;
    long pipeSize = 1 << 20;
    unsigned long passes = 1, threads = 1;
    int store = 0;
    Fold fold;
    Store foldStore;
    const char* const widthName = width(&fold, &foldStore);
    if (argc == 2 && strcmp(argv[1], "--width") == 0) {
        /* The width a run at these settings loads with. */
        return writeAll(widthName, strlen(widthName)) && writeAll("\n", 1) ? 0 : 1;
    }
    for (;;) {
        if (argc >= 4 && strcmp(argv[1], "--chunk") == 0) {
            chunk = strtoul(argv[2], NULL, 10);
        } else if (argc >= 4 && strcmp(argv[1], "--pipe-size") == 0) {
            pipeSize = strtol(argv[2], NULL, 10);
        } else if (argc >= 4 && strcmp(argv[1], "--passes") == 0) {
            passes = strtoul(argv[2], NULL, 10);
        } else if (argc >= 4 && strcmp(argv[1], "--threads") == 0) {
            threads = strtoul(argv[2], NULL, 10);
        } else if (argc >= 3 && strcmp(argv[1], "--store") == 0) {
            store = 1;
            argv += 1;
            argc -= 1;
            continue;
        } else {
            break;
        }
        argv += 2;
        argc -= 2;
    }
    struct stat out;
    if (fstat(STDOUT_FILENO, &out) == 0 && S_ISFIFO(out.st_mode)) {
        const int enlarged =
            pipeSize > 0 && fcntl(STDOUT_FILENO, F_SETPIPE_SZ, (int)pipeSize) >= pipeSize;
        if (chunk == 0) chunk = enlarged ? bufSize : 12 * 1024;
    }
    /* The threaded form writes what is not a pipe in 1 MiB writes: its line
     * is made by no one, so its writes need not fit a cache, and no program
     * that makes its line on threads writes it in fewer calls than this. */
    if (chunk == 0) chunk = threads > 1 ? threadedChunk : bufSize;
    if (argc != 2 || chunk > (threads > 1 ? threadedChunk : bufSize) || chunk % page != 0 ||
        passes < 1 || threads < 1 || threads > 1024 || (threads > 1 && store))
        return 2;
    const int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) return 1;
    const size_t n = (size_t)st.st_size;
    /* (threads populate their own parts) */
    const unsigned char* in =
        mmap(NULL, n, PROT_READ, MAP_PRIVATE | (threads > 1 ? 0 : MAP_POPULATE), fd, 0);
    if (in == MAP_FAILED) return 1;
    /* Every byte loaded, eight words at a time and folded so that no load is
     * dropped, interleaved with the writes: two thirds of a chunk's worth of
     * input before each chunk goes out, so that a reader on a pipe copies
     * while this loads, as a program that streams its line can arrange. */
    static char buf[bufSize] __attribute__((aligned(page)));
    memset(buf, 'a', sizeof buf);
    static char threadedBuf[threadedChunk] __attribute__((aligned(page)));
    if (chunk > bufSize) memset(threadedBuf, 'a', chunk);
    if (threads > 1)
        return threadedFloor(in, n, passes, threads, fold, chunk > bufSize ? threadedBuf : buf,
                             chunk) &&
                       writeAll("\n", 1)
                   ? 0
                   : 1;
    uint64_t acc[8] = {0};
    /* The passes before the last, whole, before anything is written. */
    for (unsigned long p = 1; p < passes; ++p) fold(in, n / 64 * 64, (unsigned char*)acc);
    size_t i = 0, left = n + n / 2;
    const size_t step = chunk / 3 * 2;
    while (left != 0 || i < n) {
        const size_t upto = i + step < n ? i + step : n;
        const size_t whole = (upto - i) / 64 * 64;
        /* (two thirds of a chunk: its 1.5 times fit the buffer) */
        if (store)
            foldStore(in + i, whole, (unsigned char*)acc, buf);
        else
            fold(in + i, whole, (unsigned char*)acc);
        i += whole;
        if (upto == n)
            for (; i < n; ++i) acc[0] ^= in[i];
        const size_t take = left < chunk ? left : chunk;
        if (take != 0 && !writeAll(buf, take)) return 1;
        left -= take;
    }
    /* The fold is handed to the compiler as used, so that no load is dropped. */
    uint64_t all = 0;
    for (int k = 0; k < 8; ++k) all ^= acc[k];
    __asm__ volatile("" : : "r"(all));
    return writeAll("\n", 1) ? 0 : 1;
}
