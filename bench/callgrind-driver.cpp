// Runs N steps of one benchmark case, for counting instructions under
// callgrind (bench/callgrind.sh): the same loop as horvane-bench, without
// its timing machinery.
//
//     horvane-callgrind-driver CASE N
//
// The cold cases of AgentCases.h run their hot loop here: the same calls
// without the cache eviction.
#include "AgentCases.h"
#include "Ptp4lCases.h"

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
        for (auto const& c : HorvaneBench::kPtp4lCases)
            std::fprintf(stderr, " %s", c.name);
        for (auto const& a : HorvaneBench::kAgentCases)
            std::fprintf(stderr, " %s", a.entry.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    auto const run = [&](HorvaneBench::CaseEntry const& c) {
        if (std::strcmp(c.name, argv[1]) != 0)
            return false;
        c.drive(n);
        return true;
    };
    for (auto const& c : HorvaneBench::kCases)
        if (run(c))
            return 0;
    for (auto const& c : HorvaneBench::kPtp4lCases)
        if (run(c))
            return 0;
    for (auto const& a : HorvaneBench::kAgentCases)
        if (run(a.entry))
            return 0;
    std::fprintf(stderr, "%s: no case named %s\n", argv[0], argv[1]);
    return 2;
}
