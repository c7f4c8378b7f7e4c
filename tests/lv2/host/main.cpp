// velour-lv2-host: loads the LV2 bundle of this build through lilv, the
// library most Linux hosts are built on, and uses it the way a host does.
//
//   velour-lv2-host --bundle DIR --uri URI [--render PATH]   checks, exit 0 or 1
//   velour-lv2-host --bundle DIR --uri URI --bench           figures, never pass/fail
//         [--seconds S] [--repeat N]
//   velour-lv2-host --bundle DIR --uri URI --state-through IN OUT
//         a state block restored, taken through lilv and saved again
// (--render names velour-render, which makes the own-sound check's state.)
//
// The host's plumbing: World (lilv, the bundle, the ports), Instance (features,
// buffers, blocks, atom sequences) and Playback (scores played on instances).
// The checks are listed below, each in a file of its own (Checks.h); the
// figures of --bench are in Bench.cpp.

#include "Bench.h"
#include "Checks.h"
#include "Report.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

using namespace lv2host;

namespace
{

struct Check
{
    const char* name;
    void (*run)(const Host&);
};

// In the order they run. One that cannot go on is reported, and the others
// still run.
const Check kChecks[] = {
    { "description", checkDescription },
    { "playing", checkPlaying },
    { "transport", checkTransport },
    { "presets", checkPresets },
    { "announced values", checkAnnouncedValues },
    { "idle", checkIdle },
    { "own sound in a state", checkOwnSoundState },
};

void runChecks(const fs::path& bundle, const std::string& pluginUri, const fs::path& render)
{
    World world(bundle, pluginUri);
    const auto ports = describePorts(world);
    UridMap urids;
    const Host host { world, ports, urids, bundle, pluginUri, render };
    for (const auto& check : kChecks)
    {
        try
        {
            check.run(host);
        }
        catch (const std::exception& error)
        {
            fail("%s: %s", check.name, error.what());
        }
    }
}

int usage()
{
    std::fprintf(stderr,
                 "usage: velour-lv2-host --bundle DIR --uri URI [--render PATH] [--bench [--seconds S] [--repeat N]]\n"
                 "       velour-lv2-host --bundle DIR --uri URI --state-through IN OUT\n"
                 "  checks the LV2 bundle in DIR through lilv; with --bench prints figures instead;\n"
                 "  --state-through restores the state block IN, takes it through lilv and writes OUT\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    fs::path bundle, render, throughIn, throughOut;
    std::string pluginUri;
    bool bench = false, loadOnlyOnce = false;
    double seconds = 20.0;
    int repeats = 3;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--bundle" && hasValue)
            bundle = argv[++i];
        else if (arg == "--uri" && hasValue)
            pluginUri = argv[++i];
        else if (arg == "--bench")
            bench = true;
        else if (arg == "--seconds" && hasValue)
            seconds = std::atof(argv[++i]);
        else if (arg == "--repeat" && hasValue)
            repeats = std::atoi(argv[++i]);
        else if (arg == "--render" && hasValue)
            render = argv[++i];
        else if (arg == "--state-through" && i + 2 < argc)
        {
            throughIn = argv[++i];
            throughOut = argv[++i];
        }
        else if (arg == "--load-once")
            loadOnlyOnce = true;
        else
            return usage();
    }
    if (bundle.empty() || pluginUri.empty() || !(seconds > 0.0 && seconds <= 600.0) || repeats < 1 || repeats > 20)
        return usage();
    if (!fs::is_directory(bundle) || !fs::exists(bundle / "manifest.ttl"))
    {
        std::fprintf(stderr, "[lv2] FAIL: no LV2 bundle (a folder with manifest.ttl) at %s\n", bundle.c_str());
        return 1;
    }

    try
    {
        if (loadOnlyOnce)
            return loadOnce(bundle, pluginUri);
        if (!throughIn.empty())
            return stateThrough(bundle, pluginUri, throughIn, throughOut);
        if (bench)
        {
            printFigures(bundle, pluginUri, seconds, repeats);
            return 0;
        }
        runChecks(bundle, pluginUri, render);
    }
    catch (const std::exception& error)
    {
        fail("%s", error.what());
    }

    if (failures() != 0)
    {
        std::fprintf(stderr, "[lv2] %d check(s) failed\n", failures());
        return 1;
    }
    note("PASS");
    return 0;
}
