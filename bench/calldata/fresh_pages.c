/* Reads the file whole into fresh memory of its size, then writes one line of
 * 1.5 times its size (about the calldata's hex) from more fresh memory with
 * one write: the I/O of a program that copies its input and builds its output
 * whole. Not a floor: it faults in 2.5 times the document's pages, which a
 * program that maps its input and streams its output does not (floor.c is
 * the floor).
 *   calldata_fresh_pages FILE */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return 1;
    const size_t n = (size_t)st.st_size;
    char* in = malloc(n + 1);
    if (in == NULL) return 1;
    size_t got = 0;
    for (ssize_t r; got < n && (r = read(fd, in + got, n - got)) > 0;) got += (size_t)r;
    if (got != n) return 1;
    const size_t m = n + n / 2 + 1;
    char* out = malloc(m);
    if (out == NULL) return 1;
    memset(out, 'a', m - 1);
    out[m - 1] = '\n';
    size_t put = 0;
    for (ssize_t w; put < m && (w = write(STDOUT_FILENO, out + put, m - put)) > 0;)
        put += (size_t)w;
    return put == m ? 0 : 1;
}
