// Replays the packet fuzzer's first inputs (make_seeds.py) without libFuzzer,
// so that they run on every architecture, under an emulator too. Each goes
// through the fuzzer's own checks (an abort fails the run), and each must
// be judged as its name says: "raw-reply" is our reply to the raw socket's
// judge, "queued-error" our error to the error queue's. A judge that read a
// field in the machine's byte order instead of the network's would find
// none of them ours.
//
//     replay_seeds FOLDER
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "packet_judge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::map<std::string, icmp::Verdict> kVerdicts{{"reply", icmp::Verdict::kOurReply},
                                                     {"error", icmp::Verdict::kOurError}};

icmp::Verdict Judge(const std::string& form, const Bytes& input) {
    if (form == "raw") return icmp::JudgeRawPacket(input.data(), input.size(), fuzz_input::kOurs).verdict;
    if (form == "datagram") {
        const std::uint32_t sender = fuzz_input::DatagramSender(input.data(), input.size());
        return icmp::JudgeDatagramPacket(input.data(), input.size(), sender, 64, fuzz_input::kOurs).verdict;
    }
    fuzz_input::QueuedError error;
    if (!fuzz_input::ReadQueuedError(input.data(), input.size(), error)) return icmp::Verdict::kNotOurs;
    return fuzz_input::JudgeQueuedError(error).verdict;
}

Bytes Read(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Whether the seed named FORM-VERDICT is judged so; says why not.
bool Replay(const std::filesystem::path& path, std::map<std::string, int>& forms) {
    const std::string name = path.filename().string();
    const std::size_t dash = name.find('-');
    const std::string form = name.substr(0, dash);
    const auto verdict = dash == std::string::npos ? kVerdicts.end() : kVerdicts.find(name.substr(dash + 1));
    if (forms.count(form) == 0 || verdict == kVerdicts.end()) {
        std::printf("FAIL %s: no seed of a form this replay knows (raw, datagram, queued; reply, error)\n",
                    name.c_str());
        return false;
    }
    const Bytes input = Read(path);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++forms[form];
    if (Judge(form, input) != verdict->second) {
        std::printf("FAIL %s: not judged as its name says (%zu bytes)\n", name.c_str(), input.size());
        return false;
    }
    std::printf("ok   %s\n", name.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: replay_seeds FOLDER\n");
        return 2;
    }
    std::map<std::string, int> forms{{"raw", 0}, {"datagram", 0}, {"queued", 0}};
    bool passed = true;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) passed = Replay(entry.path(), forms) && passed;
    for (const auto& [form, count] : forms) {
        if (count == 0) {
            std::printf("FAIL no seed of the form %s\n", form.c_str());
            passed = false;
        }
    }
    return passed ? 0 : 1;
}
