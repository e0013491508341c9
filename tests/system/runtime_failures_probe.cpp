// Drives the C++ library into each failure that ends NIVOR, built as the
// program is (cmake/NivorOnlyWhatRuns.cmake), for runtime_failures_test.py.
// The case is the first argument; sizes depend on the argument count, so
// that the compiler cannot see the failure coming.
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

// More than any machine has, less than the library refuses outright.
std::size_t Huge(int argc) { return std::numeric_limits<std::size_t>::max() / 8 + static_cast<std::size_t>(argc); }

int Report(const char* outcome) {
    std::printf("%s\n", outcome);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* failure = argc > 1 ? argv[1] : "";
    if (std::strcmp(failure, "allocation") == 0) {
        const std::string text(Huge(argc), 'x');
        return Report(text.c_str());
    }
    if (std::strcmp(failure, "allocation-without-throwing") == 0) {
        char* memory = new (std::nothrow) char[Huge(argc)];
        return Report(memory == nullptr ? "null" : "memory");
    }
    if (std::strcmp(failure, "length") == 0) {
        std::string text;
        text.reserve(text.max_size() + static_cast<std::size_t>(argc));
        return Report(text.c_str());
    }
    if (std::strcmp(failure, "range") == 0) {
        const std::vector<int> numbers(1);
        return numbers.at(static_cast<std::size_t>(argc));
    }
    if (std::strcmp(failure, "precondition") == 0) {
        const std::string text(argv[0]);
        return text[text.size() + static_cast<std::size_t>(argc)];
    }
    return Report("no such failure");
}
