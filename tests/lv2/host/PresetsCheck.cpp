// Restoring each preset through lilv's state API must select its program:
// the plug-in then reports all 32 values on its atom output.

#include "Checks.h"
#include "Report.h"

#include "ParamTable.h"
#include "presets/Presets.h"

#include <lv2/presets/presets.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace lv2host
{

// Looks up each built-in program among the presets lilv finds, by label, restores it and compares
// the values the plug-in sends in the next block with those the program should give. The expected
// values are the parameter table's defaults overlaid with the program's own. A single instance
// takes all the restores in turn, so a preset must also replace what the one before it left.
// Mismatches go to fail(), so a bad preset does not stop the rest.
void checkPresets(const Host& host)
{
    const World& w = host.world;
    auto& urids = host.urids;
    Instance instance(w, host.ports, urids, 48000.0);
    const auto presetClass = w.uri(LV2_PRESETS__Preset), label = w.uri(kRdfsLabel);
    Nodes presets(lilv_plugin_get_related(w.plugin, presetClass.get()));

    // The nodes are borrowed from `presets`, which has to outlive this map. If two presets share a
    // label, the later one wins.
    std::map<std::string, const LilvNode*> byName;
    LILV_FOREACH (nodes, i, presets.get())
    {
        const LilvNode* preset = lilv_nodes_get(presets.get(), i);
        Node presetLabel(lilv_world_get(w.world, preset, label.get(), nullptr));
        byName[text(presetLabel.get())] = preset;
    }

    int good = 0;
    for (const auto& program : velour::presets())
    {
        auto found = byName.find(program.name);
        if (found == byName.end())
        {
            fail("no preset named \"%s\"", program.name);
            continue;
        }
        LilvState* state = lilv_state_new_from_world(w.world, &urids.mapFeature, found->second);
        if (state == nullptr)
        {
            fail("preset \"%s\": lilv could not read its state", program.name);
            continue;
        }
        // With no port callback, lilv restores only through the plug-in's state interface. The
        // block run afterwards collects the reported values.
        lilv_state_restore(state, instance.handle(), nullptr, nullptr, 0, instance.featureList());
        lilv_state_free(state);
        const auto out = instance.run(64);

        // If a property is reported more than once in the block, its last value counts.
        std::map<std::string, float> reported;
        for (const auto& [uri, value] : out.patchSets)
            reported[uri] = value;

        const int before = failures();
        for (const auto& row : velour::paramTable())
        {
            float expected = row.def;
            for (const auto& [id, value] : program.values)
                if (std::strcmp(id, row.id) == 0)
                    expected = value;
            // As the processor holds it: within the range, and in whole
            // steps where the parameter has them (semitones, choices).
            expected = std::clamp(expected, row.min, row.max);
            // A program value of 6.6 semitones is therefore expected back as 7.
            if (std::strcmp(row.unit, "st") == 0 || row.choices != nullptr)
                expected = std::round(expected);
            // The tolerance below scales with the range: 0..10 allows 0.001, while ranges narrower
            // than 1 keep 0.0001.
            auto it = reported.find(parameterUri(host.pluginUri, row.id));
            if (it == reported.end())
                fail("preset \"%s\": the plug-in reported no value for %s", program.name, row.id);
            // The value went through the framework's 0..1 form and back.
            else if (std::abs(it->second - expected) > 1e-4f * std::max(1.0f, row.max - row.min))
                fail("preset \"%s\": %s is %g, the program has %g", program.name, row.id, (double) it->second,
                     (double) expected);
        }
        if (failures() == before)
            ++good;
    }
    note("presets restored through lilv: %d of %zu select their program (all 32 values as the program has them)",
         good, velour::presets().size());
}

}  // namespace lv2host
