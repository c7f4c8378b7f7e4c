// A host that starts from nothing learns every parameter's value from the
// plug-in's patch:Set messages: after the instance is created, and after its
// state is restored. A block in which nothing changed reports nothing.

#include "Checks.h"
#include "Report.h"

#include "ParamTable.h"

#include <lilv/lilv.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace lv2host
{
namespace
{

using Values = std::map<std::string, float>;  // parameter id -> value in its own units

Values reportedValues(const Host& host, const Instance::Output& out)
{
    Values values;
    for (const auto& row : velour::paramTable())
        for (const auto& [uri, value] : out.patchSets)
            if (uri == parameterUri(host.pluginUri, row.id))
                values[row.id] = value;
    return values;
}

// Every parameter reported, each as `expected` has it (defaults elsewhere).
void expectAll(const char* when, const Values& reported, const Values& expected)
{
    int missing = 0, wrong = 0;
    for (const auto& row : velour::paramTable())
    {
        const auto it = reported.find(row.id);
        const auto want = expected.count(row.id) != 0 ? expected.at(row.id) : row.def;
        if (it == reported.end())
            ++missing, fail("%s: no value reported for %s", when, row.id);
        // The value went through the framework's 0..1 form and back.
        else if (std::abs(it->second - want) > 1e-4f * std::max(1.0f, row.max - row.min))
            ++wrong, fail("%s: %s reported as %g, expected %g", when, row.id, (double) it->second, (double) want);
    }
    note("%s: %zu of %d values reported, %d missing, %d wrong", when, reported.size(), velour::kNumParams, missing,
         wrong);
}

const void* noPortValue(const char*, void*, uint32_t*, uint32_t*)
{
    return nullptr;
}

}  // namespace

void checkAnnouncedValues(const Host& host)
{
    auto& urids = host.urids;
    Instance fresh(host.world, host.ports, urids, 48000.0);
    expectAll("after instantiation", reportedValues(host, fresh.run(64)), {});
    const auto quiet = fresh.run(64);
    if (!quiet.patchSets.empty())
        fail("a block in which nothing changed reported %zu values", quiet.patchSets.size());

    // A state with values away from their defaults, saved from another instance.
    const Values changed = { { "src", 3.0f }, { "density", 55.0f }, { "cutoff", 2500.0f }, { "volume", -12.0f },
                             { "lshape", 3.0f } };
    Instance source(host.world, host.ports, urids, 48000.0);
    for (const auto& [id, value] : changed)
        source.queuePatchSet(0, parameterUri(host.pluginUri, id.c_str()), value);
    source.run(64);
    LilvState* state = lilv_state_new_from_instance(host.world.plugin, source.handle(), &urids.mapFeature, nullptr,
                                                    nullptr, nullptr, nullptr, noPortValue, nullptr, 0,
                                                    source.featureList());
    if (state == nullptr)
        throw Fatal("lilv could not save the instance's state");
    lilv_state_restore(state, fresh.handle(), nullptr, nullptr, 0, fresh.featureList());
    lilv_state_free(state);
    expectAll("after a state restore", reportedValues(host, fresh.run(64)), changed);
}

}  // namespace lv2host
