/* The floor for calldata-test: a static process that prints the same 3521
 * bytes with one write and checks it, and does nothing else. The calldata
 * line is embedded from the fixture's expected output by the build. */
#include <unistd.h>

#include "calldata_line.h"

int main(void) {
    const ssize_t n = (ssize_t)(sizeof calldata_line - 1);
    return write(STDOUT_FILENO, calldata_line, (size_t)n) == n ? 0 : 1;
}
