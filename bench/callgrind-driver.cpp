// Runs N steps of one benchmark case, for counting instructions under
// callgrind (bench/callgrind.sh): the same loop as horvane-bench, without
// its timing machinery.
//
//     horvane-callgrind-driver CASE N
#include "BenchCases.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    char* end = nullptr;
    unsigned long long const n = argc == 3 ? std::strtoull(argv[2], &end, 10) : 0;
    if (argc != 3 || end == argv[2] || *end != '\0') {
        std::fprintf(stderr, "usage: %s CASE N\ncases:", argv[0]);
        for (auto const& c : HorvaneBench::kCases)
            std::fprintf(stderr, " %s", c.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    for (auto const& c : HorvaneBench::kCases) {
        if (std::strcmp(c.name, argv[1]) == 0) {
            c.drive(n);
            return 0;
        }
    }
    std::fprintf(stderr, "%s: no case named %s\n", argv[0], argv[1]);
    return 2;
}
