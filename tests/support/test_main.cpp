// The main of every GoogleTest program, in place of GoogleTest's own: the
// same run, except on CI (CI=true), where a case skipped for anything but a
// reason the platform gives (allowed_skips.h) fails instead, so that
// neither the program's status nor ctest counts it as a pass.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "allowed_skips.h"

namespace {

bool RunsOnCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

std::string SkipMessage(const testing::TestResult& result) {
    for (int index = 0; index < result.total_part_count(); ++index) {
        const testing::TestPartResult& part = result.GetTestPartResult(index);
        if (part.skipped()) return part.message();
    }
    return "";
}

// Turns a skip for a reason the platform does not give into a failure of
// its case. GoogleTest tells the listeners of a case's end in the reverse
// order of their appending, so this one, appended after the printer, acts
// before the printer reports the case.
class SkipOnlyWhereThePlatformCannot : public testing::EmptyTestEventListener {
  public:
    void OnTestEnd(const testing::TestInfo& test) override {
        if (!test.result()->Skipped()) return;
        const std::string reason = SkipMessage(*test.result());
        if (NamesAnAllowedSkip(reason.c_str())) return;
        ADD_FAILURE() << "skipped for \"" << reason << "\": on CI a case may skip only where the platform "
                      << "cannot do what it tests (the reasons in tests/support/allowed_skips.h)";
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (RunsOnCi()) {
        // The listener list owns it.
        testing::UnitTest::GetInstance()->listeners().Append(new SkipOnlyWhereThePlatformCannot);
    }
    return RUN_ALL_TESTS();
}
