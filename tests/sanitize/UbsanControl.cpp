// Control cases for the sanitize preset: `UbsanControl CASE` commits one
// kind of undefined behaviour, which UndefinedBehaviorSanitizer must report
// and stop at. A check missing from the preset's flags, or one that only
// warns and goes on, then fails a test instead of passing in silence (the
// tests expect the report and fail on "survived").
//
// The operands come from the command line (all zero), so that no compiler
// can fold the faulty operation away or warn about it at compile time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

struct Sample {
    std::int64_t time;
};

int run(char const* name, long zero)
{
    if (std::strcmp(name, "signed-overflow") == 0) {
        std::int64_t volatile big = std::numeric_limits<std::int64_t>::max() - zero;
        std::int64_t const sum = big + (1 + zero);
        return static_cast<int>(sum & 1);
    }
    if (std::strcmp(name, "float-cast-overflow") == 0) {
        double volatile huge = 1e30 + static_cast<double>(zero);
        std::int64_t const v = static_cast<std::int64_t>(huge);
        return static_cast<int>(v & 1);
    }
    if (std::strcmp(name, "shift") == 0) {
        int volatile bits = 70 + static_cast<int>(zero);
        std::uint64_t const v = std::uint64_t{1} << bits;
        return static_cast<int>(v & 1);
    }
    if (std::strcmp(name, "alignment") == 0) {
        alignas(8) unsigned char bytes[16] = {};
        auto* misaligned = reinterpret_cast<std::uint32_t*>(bytes + 1 + zero);
        std::uint32_t volatile v = *misaligned;
        return static_cast<int>(v & 1);
    }
    if (std::strcmp(name, "null") == 0) {
        Sample* volatile none = reinterpret_cast<Sample*>(static_cast<std::intptr_t>(zero));
        std::int64_t const v = none->time;
        return static_cast<int>(v & 1);
    }
    std::fprintf(stderr, "unknown case %s\n", name);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    long const zero = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
    int const r = run(argv[1], zero);
    // Reached only if the sanitizer let the fault pass.
    std::printf("%s survived (%d)\n", argv[1], r);
    return 0;
}
