// Loads the plugin named on the command line and calls it.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "host: %s\n", dlerror());
        return 1;
    }
    using Run = long long (*)();
    const auto run = reinterpret_cast<Run>(dlsym(lib, "plugin_run"));
    if (run == nullptr) return 1;
    std::printf("plugin returned %lld\n", run());
    return 0;
}
