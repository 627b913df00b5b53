// A Hash and nothing else, for the size of what each way of linking pulls in.
#include <cstdio>

#include "chainkit/common/types.hpp"

int main(int argc, char**) {
    chainkit::common::Hash h;
    h.bytes[0] = static_cast<unsigned char>(argc);
    std::puts(h.Hex().c_str());
    return 0;
}
