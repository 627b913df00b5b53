#pragma once

/// The start-up of the chain libraries, run once before main: each package
/// sets its package-level values in the order hexutil, log, metrics, common,
/// fixed here rather than by the order in which the linker lays out static
/// initialisers. Any program that links a chainkit package gets it.

extern "C" {
/// Runs the packages' start-up in order; glibc calls it from .init_array
/// with the real argument vector. Later calls do nothing.
void chainkit_startup(int argc, char** argv, char** envp);
}
