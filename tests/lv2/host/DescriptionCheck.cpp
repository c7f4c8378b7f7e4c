// The plug-in's description as a host reads it: where it was found, its name,
// class and maker, the features it requires, its ports, its parameters row by
// row against the parameter table, and its presets against the programs.

#include "Checks.h"
#include "Report.h"

#include "ParamTable.h"
#include "presets/Presets.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/presets/presets.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace lv2host
{
namespace
{

// Splits at each bar and keeps empty pieces: "Saw|Square" gives "Saw" and "Square", while "Saw|"
// would give "Saw" and an empty label. A null pointer means the parameter has no choices and gives
// an empty list; an empty string still gives one empty label.
std::vector<std::string> splitChoices(const char* choices)
{
    std::vector<std::string> result;
    if (choices == nullptr)
        return result;
    std::string all(choices);
    size_t start = 0;
    for (;;)
    {
        const size_t bar = all.find('|', start);
        // At the last piece bar is npos, so the length passed is far too large; substr cuts it at
        // the end of the string, which is why this push comes before the test for npos.
        result.push_back(all.substr(start, bar - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    return result;
}

// Equal within a millionth of the parameter's span: the description is
// written as text from single-precision values.
bool closeInRange(double a, double b, const velour::ParamDef& row)
{
    // The span counts as at least 1, so a range of 0..0.5 is still allowed 1e-6 while 0..20000 is
    // allowed 0.02. A NaN on either side compares false and so counts as a difference.
    return std::abs(a - b) <= 1e-6 * std::max(1.0, (double) (row.max - row.min));
}

}  // namespace

// Works from what lilv has read from the bundle's data and makes no instance. A difference is
// reported and the check goes on, so one run lists every mismatch it comes to; the notes give the
// figures found, whether or not something failed before them.
void checkDescription(const Host& host)
{
    const World& w = host.world;
    const auto& bundle = host.bundle;
    const auto& pluginUri = host.pluginUri;
    const auto& ports = host.ports;
    // Another bundle may describe the same plug-in URI. Comparing the bundle lilv chose with the
    // one given makes sure the results below are about the bundle under test.
    const std::string found = text(lilv_plugin_get_bundle_uri(w.plugin));
    if (found != bundleUri(bundle))
        fail("the plug-in was found in %s, not in the bundle under test %s", found.c_str(), bundleUri(bundle).c_str());
    if (!lilv_plugin_verify(w.plugin))
        fail("lilv_plugin_verify rejects the plug-in");

    // lilv gives the caller ownership of the name and author nodes, so they are held in Node. The
    // class and its URI stay lilv's own and are only read.
    Node name(lilv_plugin_get_name(w.plugin));
    if (text(name.get()) != "Velour")
        fail("name is \"%s\", expected \"Velour\"", text(name.get()).c_str());
    const std::string classUri = text(lilv_plugin_class_get_uri(lilv_plugin_get_class(w.plugin)));
    if (classUri != LV2_CORE__InstrumentPlugin)
        fail("class is <%s>, expected lv2:InstrumentPlugin", classUri.c_str());
    Node author(lilv_plugin_get_author_name(w.plugin));
    if (text(author.get()) != "Fernwood")
        fail("author is \"%s\", expected \"Fernwood\"", text(author.get()).c_str());
    note("plug-in: %s <%s>, %s, by %s, from %s", text(name.get()).c_str(), pluginUri.c_str(),
         text(lilv_plugin_class_get_label(lilv_plugin_get_class(w.plugin))).c_str(), text(author.get()).c_str(),
         found.c_str());

    // Every feature it requires must be one this host provides.
    const std::vector<std::string> provided { LV2_URID__map, LV2_URID__unmap, LV2_OPTIONS__options,
                                              LV2_BUF_SIZE__boundedBlockLength };
    // The list above repeats the features the Instance constructor passes to the plug-in. A
    // feature added to or removed from one must be changed in the other, or this check no longer
    // tells what instantiation will meet.
    Nodes required(lilv_plugin_get_required_features(w.plugin));
    std::string requiredList;
    LILV_FOREACH (nodes, i, required.get())
    {
        const std::string feature = text(lilv_nodes_get(required.get(), i));
        // Only the part after the last slash or hash is listed, so a URI ending in "urid#map"
        // shows as "map". Without either character npos + 1 wraps to 0 and the whole URI is kept.
        requiredList += (requiredList.empty() ? "" : ", ") + feature.substr(feature.find_last_of("/#") + 1);
        if (std::find(provided.begin(), provided.end(), feature) == provided.end())
            fail("the plug-in requires <%s>, which this host does not provide", feature.c_str());
    }
    note("required features: %s", requiredList.c_str());

    // Ports: stereo out, no audio in, MIDI in through the control atom port.
    int audioIn = 0, audioOut = 0, midiIn = 0, atomOut = 0;
    std::string controlList;
    for (const auto& port : ports)
    {
        // Each kind is counted by direction here and the totals are judged after the loop, since a
        // single port can't show that another is missing.
        switch (port.kind)
        {
            case PortInfo::Kind::audio:
                (port.input ? audioIn : audioOut)++;
                break;
            case PortInfo::Kind::atom:
                // An atom input counts only if it both supports MIDI and is designated
                // lv2:control. One that lacks either is left out, and shows up below as a wrong
                // count.
                if (port.input && port.supportsMidi && port.designation == LV2_CORE__control)
                    ++midiIn;
                if (!port.input)
                    ++atomOut;
                // Instance raises small sizes to a minimum of its own, so a missing size would
                // pass unnoticed when playing; it has to be caught here.
                if (port.minimumSize == 0)
                    fail("atom port \"%s\" gives no rsz:minimumSize", port.symbol.c_str());
                break;
            case PortInfo::Kind::control:
                controlList += (controlList.empty() ? "" : ", ") + port.symbol + (port.input ? " (in)" : " (out)");
                // Written as a negated "inside" test because a NaN default, minimum or maximum
                // makes the comparison false and is then reported too. The test "below or above"
                // would let it through.
                if (port.input && !(port.defaultValue >= port.minimum && port.defaultValue <= port.maximum))
                    fail("control port \"%s\": default %g outside %g..%g", port.symbol.c_str(),
                         (double) port.defaultValue, (double) port.minimum, (double) port.maximum);
                break;
            case PortInfo::Kind::other:
                fail("port %u \"%s\" is of a kind this host does not know", port.index, port.symbol.c_str());
                break;
        }
    }
    if (audioIn != 0 || audioOut != 2)
        fail("%d audio inputs and %d audio outputs, expected 0 and 2", audioIn, audioOut);
    if (midiIn != 1)
        fail("%d atom inputs carry MIDI as the control port, expected 1", midiIn);
    note("ports: %zu; audio out %d, audio in %d, MIDI atom in %d, atom out %d; control: %s", ports.size(), audioOut,
         audioIn, midiIn, atomOut, controlList.c_str());

    // Parameters: the table, row by row, as patch:writable and readable properties.
    const auto writable = w.uri(LV2_PATCH__writable), readable = w.uri(LV2_PATCH__readable);
    // With the subject and predicate given and the object left null, lilv returns every property
    // the plug-in lists as writable; the next query does the same for readable.
    Nodes writables(lilv_world_find_nodes(w.world, lilv_plugin_get_uri(w.plugin), writable.get(), nullptr));
    Nodes readables(lilv_world_find_nodes(w.world, lilv_plugin_get_uri(w.plugin), readable.get(), nullptr));
    const auto label = w.uri(kRdfsLabel), range = w.uri(kRdfsRange), type = w.uri(kRdfType),
               value = w.uri(kRdfValue), parameterClass = w.uri(LV2_CORE_PREFIX "Parameter"),
               atomFloat = w.uri(LV2_ATOM__Float), minimum = w.uri(LV2_CORE__minimum),
               maximum = w.uri(LV2_CORE__maximum), defaultValue = w.uri(LV2_CORE__default),
               scalePoint = w.uri(LV2_CORE__scalePoint);

    // The loop below looks up table rows only, so a property the table doesn't have would escape
    // it. The count catches that: with the right number and every row present, nothing extra can
    // be there.
    if (lilv_nodes_size(writables.get()) != (unsigned) velour::kNumParams
        || lilv_nodes_size(readables.get()) != (unsigned) velour::kNumParams)
        fail("%u writable and %u readable parameters, expected %d of each", lilv_nodes_size(writables.get()),
             lilv_nodes_size(readables.get()), velour::kNumParams);

    int matching = 0;
    for (const auto& row : velour::paramTable())
    {
        const std::string uri = parameterUri(pluginUri, row.id);
        const auto node = w.uri(uri);
        // The failure count before the row's tests. The row counts as matching only if the count
        // is unchanged at the end, however many tests it went through.
        const int before = failures();
        // A row missing from either list is reported once and skipped, as its label, range and
        // choices would only add failures with the same cause. It isn't counted as matching.
        if (!lilv_nodes_contains(writables.get(), node.get()) || !lilv_nodes_contains(readables.get(), node.get()))
        {
            fail("parameter %s is not both patch:writable and patch:readable", row.id);
            continue;
        }
        // The label joins group and name with one space: a group "Filter" and a name "Cutoff" must
        // appear as "Filter Cutoff".
        const std::string expectedLabel = std::string(row.group) + " " + row.name;
        Node labelNode(lilv_world_get(w.world, node.get(), label.get(), nullptr));
        if (text(labelNode.get()) != expectedLabel)
            fail("parameter %s: label \"%s\", expected \"%s\"", row.id, text(labelNode.get()).c_str(),
                 expectedLabel.c_str());
        if (!lilv_world_ask(w.world, node.get(), type.get(), parameterClass.get())
            || !lilv_world_ask(w.world, node.get(), range.get(), atomFloat.get()))
            fail("parameter %s is not an lv2:Parameter with range atom:Float", row.id);

        Node minNode(lilv_world_get(w.world, node.get(), minimum.get(), nullptr));
        Node maxNode(lilv_world_get(w.world, node.get(), maximum.get(), nullptr));
        Node defNode(lilv_world_get(w.world, node.get(), defaultValue.get(), nullptr));
        // The isNumber tests come first so that numberOf is called only on nodes known to be
        // numbers. A missing or textual value ends the condition there and is reported as a wrong
        // range.
        if (!isNumber(minNode.get()) || !isNumber(maxNode.get()) || !isNumber(defNode.get())
            || !closeInRange(numberOf(minNode.get()), row.min, row)
            || !closeInRange(numberOf(maxNode.get()), row.max, row)
            || !closeInRange(numberOf(defNode.get()), row.def, row))
            fail("parameter %s: range %s..%s default %s, expected %g..%g default %g", row.id,
                 text(minNode.get()).c_str(), text(maxNode.get()).c_str(), text(defNode.get()).c_str(),
                 (double) row.min, (double) row.max, (double) row.def);

        // A choice names every value; the labels are what a host shows.
        const auto choices = splitChoices(row.choices);
        Nodes points(lilv_world_find_nodes(w.world, node.get(), scalePoint.get(), nullptr));
        // Keyed by value, because lilv gives the scale points in no order that can be relied on.
        // The map puts them in the order of the table's choices.
        std::map<int, std::string> pointLabels;
        LILV_FOREACH (nodes, i, points.get())
        {
            const LilvNode* point = lilv_nodes_get(points.get(), i);
            Node pointLabel(lilv_world_get(w.world, point, label.get(), nullptr));
            Node pointValue(lilv_world_get(w.world, point, value.get(), nullptr));
            // Scale point values are read as doubles and rounded to the nearest whole number to
            // serve as the choice's index.
            pointLabels[(int) std::lround(numberOf(pointValue.get()))] = text(pointLabel.get());
        }
        // Choices are numbered from 0 in table order, so "Saw|Square" expects 0 as "Saw" and 1 as
        // "Square". A parameter without choices expects an empty map, and any scale point on it is
        // a failure.
        std::map<int, std::string> expectedPoints;
        for (size_t c = 0; c < choices.size(); ++c)
            expectedPoints[(int) c] = choices[c];
        // Compares values and labels together. The two counts in the message can therefore be
        // equal, when only a label or a value differs.
        if (pointLabels != expectedPoints)
            fail("parameter %s: %zu scale points, expected the %zu choices %s", row.id, pointLabels.size(),
                 choices.size(), row.choices != nullptr ? row.choices : "(none)");
        if (failures() == before)
            ++matching;
    }
    note("parameters: %d of %d match the table (URI, label, range, default, choices)", matching, velour::kNumParams);

    // Presets: one per factory program, named as the program.
    const auto presetClass = w.uri(LV2_PRESETS__Preset);
    // Gets the presets that apply to this plug-in. Their labels are then read from what the world
    // already holds; nothing is loaded or restored here.
    Nodes presets(lilv_plugin_get_related(w.plugin, presetClass.get()));
    std::vector<std::string> names;
    LILV_FOREACH (nodes, i, presets.get())
    {
        const LilvNode* preset = lilv_nodes_get(presets.get(), i);
        Node presetLabel(lilv_world_get(w.world, preset, label.get(), nullptr));
        names.push_back(text(presetLabel.get()));
    }
    std::vector<std::string> expectedNames;
    for (const auto& preset : velour::presets())
        expectedNames.emplace_back(preset.name);
    // Both lists are sorted because presets come in no fixed order. As they are vectors and not
    // sets, a name used twice must occur twice on both sides, and a missing or surplus preset
    // makes them differ.
    std::sort(names.begin(), names.end());
    std::sort(expectedNames.begin(), expectedNames.end());
    if (names != expectedNames)
        fail("%zu presets whose names differ from the %zu factory programs", names.size(), expectedNames.size());
    note("presets: %zu, named as the factory programs", names.size());
}

}  // namespace lv2host
