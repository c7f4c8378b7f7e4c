// The figures of velour-lv2-host --bench: load times of fresh processes and
// the real-time factor of the worst case, beside velour-render --bench.

#include "Bench.h"

#include "Figures.h"
#include "Instance.h"
#include "Report.h"
#include "World.h"

#include "ParamTable.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <dlfcn.h>
#include <vector>

namespace lv2host
{
namespace
{

// Inside single quotes the shell takes every character literally, so only the single quote itself
// needs care: it closes the string, adds an escaped quote and opens the string again. The text
// it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& s)
{
    std::string quoted = "'";
    for (const char c : s)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The link names the running executable whatever the working directory or argv[0], so the program
// can start itself again and look for velour-render beside it.
fs::path selfPath()
{
    return fs::read_symlink("/proc/self/exe");
}

// Runs a command and returns what it printed.
std::string capture(const std::string& command)
{
    std::string output;
    // If popen fails, the result stays empty and callers find no figures in it. Only standard
    // output comes through the pipe; a caller that wants the errors too adds 2>&1 to its command.
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        // The note goes after the output, so figures at the front still parse.
        if (pclose(pipe) != 0)
            output += "(exit status not 0)\n";
    }
    return output;
}

}  // namespace

// What a host pays the first time.
int loadOnce(const fs::path& bundle, const std::string& pluginUri)
{
    using clock = std::chrono::steady_clock;
    const auto seconds = [](clock::time_point a, clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    const auto t0 = clock::now();
    World w(bundle, pluginUri);
    const auto ports = describePorts(w);  // makes lilv read the plug-in's own description
    const auto t1 = clock::now();
    // Loading the library first splits its cost (relocations, static
    // constructors) from the instantiation; lilv's own dlopen then finds it loaded.
    char* library = lilv_file_uri_parse(lilv_node_as_uri(lilv_plugin_get_library_uri(w.plugin)), nullptr);
    // RTLD_NOW resolves all symbols here, so that this cost falls between t1 and t2 and not in the
    // first instance's time.
    void* handle = library != nullptr ? dlopen(library, RTLD_NOW | RTLD_LOCAL) : nullptr;
    lilv_free(library);
    if (handle == nullptr)
        throw Fatal("dlopen of the plug-in's library failed");
    const auto t2 = clock::now();
    UridMap urids;
    double first = 0.0, second = 0.0;
    {
        // The first instance stays alive while the second is made, so the second figure leaves out
        // what is paid once per process. Both are destroyed at the end of this scope, before
        // dlclose gives up the handle.
        Instance one(w, ports, urids, 48000.0);
        const auto t3 = clock::now();
        first = seconds(t2, t3);
        Instance two(w, ports, urids, 48000.0);
        second = seconds(t3, clock::now());
    }
    dlclose(handle);
    // printFigures reads these four numbers back by position: world load, library load, first
    // instance, second instance, all in seconds.
    std::printf("%.6f %.6f %.6f %.6f\n", seconds(t0, t1), seconds(t1, t2), first, second);
    return 0;
}

// Measures load times through child processes that run loadOnce, then times the worst case in this
// process. `seconds` is the audio length of each of the `repeats` runs. A load run without
// readable figures ends the whole report early.
void printFigures(const fs::path& bundle, const std::string& pluginUri, double seconds, int repeats)
{
    std::printf("Velour LV2 figures (not pass/fail)\n");

    uintmax_t total = 0;
    std::string files;
    for (const auto& entry : fs::directory_iterator(bundle))
    {
        // Only files directly in the bundle count towards the total; subdirectories are not
        // entered.
        if (!entry.is_regular_file())
            continue;
        total += entry.file_size();
        files += "  " + entry.path().filename().string() + " " + std::to_string(entry.file_size());
    }
    std::printf("bundle: %.2f MB in %s;%s bytes\n", (double) total / 1e6, bundle.c_str(), files.c_str());

    // Cold starts in fresh processes: world load (LV2 vocabularies, the bundle
    // and the plug-in's description) and instantiation (dlopen, the
    // framework's start-up, the processor and its engine).
    std::vector<double> loads, libraries, firsts, seconds2, totals;
    const std::string command = shellQuoted(selfPath().string()) + " --load-once --bundle "
                              + shellQuoted(bundle.string()) + " --uri " + shellQuoted(pluginUri);
    for (int i = 0; i < 7; ++i)
    {
        double load = 0.0, library = 0.0, first = 0.0, second = 0.0;
        // Empty output makes sscanf return EOF, which is refused here just like a partial line.
        if (std::sscanf(capture(command).c_str(), "%lf %lf %lf %lf", &load, &library, &first, &second) != 4)
        {
            std::printf("load and instantiate: a run printed nothing readable\n");
            return;
        }
        loads.push_back(load);
        libraries.push_back(library);
        firsts.push_back(first);
        seconds2.push_back(second);
        // The second instance is left out, as a host that loads one plug-in never waits for it.
        totals.push_back(load + library + first);
    }
    // Each median is taken on its own, possibly from different runs, so the three parts need not
    // add up exactly to the total.
    std::printf("load and instantiate, median of %zu fresh processes: %.1f ms (fastest %.1f, slowest %.1f) = "
                "world load %.1f ms + loading the library %.1f ms + first instance at 48 kHz %.1f ms; "
                "a second instance beside it %.1f ms\n",
                totals.size(), 1e3 * velour::median(totals), 1e3 * *std::min_element(totals.begin(), totals.end()),
                1e3 * *std::max_element(totals.begin(), totals.end()), 1e3 * velour::median(loads),
                1e3 * velour::median(libraries), 1e3 * velour::median(firsts), 1e3 * velour::median(seconds2));

    // The worst case: eight notes held with the costliest grain settings and
    // both effects full, set through patch:Set as a host's automation would.
    constexpr double rate = 48000.0;
    const std::array<std::pair<const char*, float>, 5> worst {
        { { "size", 0.6f }, { "density", 120.0f }, { "reso", 1.0f }, { "dmix", 1.0f }, { "rmix", 1.0f } }
    };
    // A misspelt id would map to a property the plug-in ignores in silence.
    for (const auto& setting : worst)
        if (velour::paramIndex(setting.first) < 0)
            throw Fatal(std::string("no parameter \"") + setting.first + "\"");
    std::array<int, 8> keys {};
    for (int k = 0; k < 8; ++k)
        keys[(size_t) k] = 48 + 5 * k;
    constexpr int velocity = 102;  // 0.8 of full scale, as velour-bench plays them
    // The length is rounded to whole blocks: with blocks of 512, 10 s would be 937.5 blocks and
    // become 938.
    const uint32_t blocks = (uint32_t) std::lround(seconds * rate / kMaxBlock);

    World w(bundle, pluginUri);
    const auto ports = describePorts(w);
    UridMap urids;
    std::printf("worst case at 48 kHz in %d-sample blocks, %.1f s of audio: 8 notes (", kMaxBlock,
                blocks * (double) kMaxBlock / rate);
    for (size_t k = 0; k < keys.size(); ++k)
        std::printf("%s%d", k == 0 ? "" : " ", keys[k]);
    std::printf(") held, size 0.6, density 120, reso 1, delay and reverb mix 1\n");

    // The same notes and settings for velour-render, which drives the
    // processor directly: the difference is what the LV2 wrapper and this
    // host add.
    const auto number = [](double v) {
        // Six significant digits hide the float's widening to double: 0.6f prints as 0.6, not
        // 0.600000024.
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%g", v);
        return std::string(buffer);
    };
    // Taken from the rounded block count, so that velour-render is asked for the length this host
    // really runs.
    const double audioSeconds = blocks * (double) kMaxBlock / rate;
    std::string renderArgs;
    for (const auto& [id, value] : worst)
        renderArgs += std::string(" --set ") + id + "=" + number(value);
    for (const int key : keys)
        renderArgs += " --note " + std::to_string(key) + ":" + std::to_string(velocity) + ":0:" + number(audioSeconds);
    renderArgs += " --length " + number(audioSeconds) + " --bench";
    const fs::path render = selfPath().parent_path() / "velour-render";

    std::vector<double> hostFactors, renderFactors;
    for (int r = 0; r < repeats; ++r)
    {
        // A new instance for each run, so no sound or setting carries over. It is made outside the
        // timed part, and as no note-off is ever queued, the notes stay held to the end.
        Instance instance(w, ports, urids, rate);
        for (const auto& [id, value] : worst)
            instance.queuePatchSet(0, parameterUri(pluginUri, id), value);
        for (const int key : keys)
            instance.queueMidi(0, 0x90, (uint8_t) key, velocity);
        std::vector<double> blockSeconds;
        blockSeconds.reserve(blocks);
        volatile float sink = 0.0f;  // keeps the output observable
        for (uint32_t b = 0; b < blocks; ++b)
        {
            // Only run() lies between the two clock readings; storing the time and reading the
            // output come after.
            const auto start = std::chrono::steady_clock::now();
            instance.run(kMaxBlock);
            blockSeconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            sink = sink + instance.audioOutput(0)[0];
        }
        // The sum of the block times, not the time elapsed around the loop, so the bookkeeping
        // between blocks is left out. 10 s of audio in 0.5 s of processing gives 20x.
        double wall = 0.0;
        for (const double s : blockSeconds)
            wall += s;
        hostFactors.push_back(audioSeconds / wall);
        // The budget is the time a block lasts when played; a block that takes longer would come
        // too late in real time.
        std::printf("  lilv host, run %d: realtime %.1fx; block median %.3f ms, p99 %.3f ms, max %.3f ms "
                    "(budget %.3f ms)\n",
                    r + 1, hostFactors.back(), 1e3 * velour::median(blockSeconds),
                    1e3 * velour::percentile(blockSeconds, 0.99), 1e3 * velour::percentile(blockSeconds, 1.0),
                    1e3 * kMaxBlock / rate);
        // Shows this run's figures before the wait for velour-render, even where stdout is fully
        // buffered.
        std::fflush(stdout);

        if (!fs::exists(render))
        {
            if (r == 0)
                std::printf("  (no velour-render beside this program to compare with)\n");
            continue;
        }
        const std::string out = capture(shellQuoted(render.string()) + renderArgs + " 2>&1");
        std::string indented;
        // Indents the output line by line. A final newline ends the loop without an extra empty
        // line, and a last line without one is still kept.
        for (size_t pos = 0; pos < out.size();)
        {
            const size_t end = out.find('\n', pos);
            indented += "    " + out.substr(pos, end - pos) + "\n";
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
        std::printf("  velour-render --bench, run %d:\n%s", r + 1, indented.c_str());
        double factor = 0.0;
        // The first "realtime: " in the output counts, so "realtime: 12.5x" gives 12.5. A run
        // without such a figure adds nothing, and the median is then over fewer runs.
        const size_t at = out.find("realtime: ");
        if (at != std::string::npos && std::sscanf(out.c_str() + at, "realtime: %lfx", &factor) == 1)
            renderFactors.push_back(factor);
        std::fflush(stdout);
    }
    std::printf("median real-time factor over %d runs: lilv host %.1fx", repeats, velour::median(hostFactors));
    if (!renderFactors.empty())
        std::printf(", velour-render %.1fx", velour::median(renderFactors));
    // The arguments are printed so that the same case can be run by hand.
    std::printf("\nvelour-render arguments:%s\n", renderArgs.c_str());
}

}  // namespace lv2host
