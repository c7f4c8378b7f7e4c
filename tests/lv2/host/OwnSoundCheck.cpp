// A state carrying the player's own sound, made by velour-render from a file
// this check writes, restored into an instance through the LV2 state
// interface, saved again, and taken through lilv's text form into another
// instance the way a host saves and reopens a project: the sound must come
// back byte for byte (its samples, name, path and flag), and play.

#include "Checks.h"
#include "Playback.h"
#include "Report.h"
#include "SoundMeasures.h"
#include "StateBlocks.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace lv2host
{
namespace
{

// Half a second of a 440 Hz tone as a 16-bit mono WAV at 44.1 kHz.
void writeToneWav(const fs::path& path)
{
    const uint32_t rate = 44100, frames = rate / 2;
    std::ofstream out(path, std::ios::binary);
    const auto word = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.put((char) (v >> (8 * i)));
    };
    out << "RIFF";
    word(36 + frames * 2, 4);
    out << "WAVEfmt ";
    word(16, 4), word(1, 2), word(1, 2), word(rate, 4), word(rate * 2, 4), word(2, 2), word(16, 2);
    out << "data";
    word(frames * 2, 4);
    for (uint32_t n = 0; n < frames; ++n)
        word((uint32_t) (int16_t) std::lround(12000.0 * std::sin(2.0 * M_PI * 440.0 * n / rate)), 2);
}

int runTool(const fs::path& tool, const std::vector<std::string>& args)
{
    std::vector<char*> argv { const_cast<char*>(tool.c_str()) };
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The sound chunk's id, as Velour writes it.
bool isSoundChunk(const Bytes& chunk)
{
    return chunk.size() > 8 && std::string(chunk.begin(), chunk.begin() + 4) == "VSnd";
}

}  // namespace

void checkOwnSoundState(const Host& host)
{
    if (host.render.empty())
    {
        note("own sound in a state: not checked (give --render PATH to velour-render)");
        return;
    }
    std::string pattern = (fs::temp_directory_path() / "velour-lv2-sound-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw Fatal("no temporary folder");
    const fs::path folder(pattern);
    writeToneWav(folder / "tone.wav");
    // One long SHARP grain at a time, dry: C4 plays the tone itself.
    const int status = runTool(host.render, { "--source-file", (folder / "tone.wav").string(), "--set", "cutoff=2500",
                                              "--set", "rmix=0", "--set", "size=0.6", "--set", "density=1", "--set",
                                              "window=SHARP", "--save-state", (folder / "a.state").string() });
    const auto made = readFile(folder / "a.state");
    fs::remove_all(folder);
    if (status != 0 || !isSoundChunk(afterText(made)))
        throw Fatal("velour-render made no state with a sound (exit status " + std::to_string(status) + ")");

    Instance instance(host.world, host.ports, host.urids, 48000.0);
    restoreBlock(instance, host.urids, host.pluginUri, made);
    instance.run(64);
    const auto saved = savedBlock(instance, host.urids, host.pluginUri);
    if (afterText(saved) != afterText(made))
        fail("the sound restored through the state interface saved back as %zu other bytes, %zu were restored",
             afterText(saved).size(), afterText(made).size());

    const auto reopened = throughLilv(host.world, host.ports, host.urids, instance, host.pluginUri);
    if (afterText(reopened) != afterText(made))
        fail("the sound did not survive lilv's saving and reopening (%zu bytes, %zu were restored)",
             afterText(reopened).size(), afterText(made).size());
    note("own sound in a state: %zu bytes of sound (of a %zu-byte state) restored, saved and reopened through lilv "
         "unchanged", afterText(made).size(), made.size());

    // The restored instance plays the sound: C4 on the 440-Hz tone, measured
    // on the grain's flat top (the built-in source at C4 is a voice on 261.6 Hz).
    constexpr double kRate = 48000.0;
    Score score;
    score.notes.push_back({ 0, (uint32_t) (0.55 * kRate), 60, 100 });
    score.length = (uint32_t) (0.55 * kRate);
    const auto takes = play({ &instance }, score);
    const std::vector<float> flatTop(takes[0].left.begin() + (long) (0.1 * kRate), takes[0].left.end());
    const double hz = velour::test::toneFrequency(flatTop, kRate);
    const double cents = hz > 0.0 ? 1200.0 * std::log2(hz / 440.0) : 1e9;
    if (!(std::abs(cents) < 1.0))
        fail("a note on the restored own sound played %.2f Hz, not the tone's 440 Hz", hz);
    else
        note("own sound in a state: C4 on the restored 440-Hz tone plays %.3f Hz", hz);
}

// --state-through IN OUT: a state block restored into an instance and taken
// through lilv as a host saves and reopens it (for the VST3 host test's moves
// between formats).
int stateThrough(const fs::path& bundle, const std::string& pluginUri, const fs::path& in, const fs::path& out)
{
    World world(bundle, pluginUri);
    const auto ports = describePorts(world);
    UridMap urids;
    Instance instance(world, ports, urids, 48000.0);
    restoreBlock(instance, urids, pluginUri, readFile(in));
    instance.run(64);
    const auto block = throughLilv(world, ports, urids, instance, pluginUri);
    std::ofstream file(out, std::ios::binary);
    file.write(reinterpret_cast<const char*>(block.data()), (std::streamsize) block.size());
    return file.good() ? 0 : 1;
}

}  // namespace lv2host
