// The world, the plug-in and its ports as lilv describes them.

#include "World.h"

#include "Report.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/resize-port/resize-port.h>

#include <algorithm>
#include <cmath>

namespace lv2host
{

// Opens a lilv world on one bundle and turns lilv's answers into plain values. The constructor
// loads the system folder, then the given bundle, and looks the plug-in up by URI; it throws Fatal
// when there is none, so a World that was built has a plug-in. describePorts then reads that
// plug-in port by port into PortInfo records. The node helpers accept null, which lilv returns for
// what a description leaves out: text gives an empty string and numberOf a NaN.
std::string text(const LilvNode* node)
{
    return node != nullptr ? lilv_node_as_string(node) : std::string();
}

bool isNumber(const LilvNode* node)
{
    return node != nullptr && (lilv_node_is_float(node) || lilv_node_is_int(node));
}

double numberOf(const LilvNode* node)
{
    if (node == nullptr)
        return std::nan("");
    if (lilv_node_is_int(node))
        return lilv_node_as_int(node);
    if (lilv_node_is_float(node))
        return lilv_node_as_float(node);
    return std::nan("");
}

// The folder as lilv names bundles: a file URI ending in a slash.
std::string bundleUri(const fs::path& folder)
{
    // Resolves links and dots, so the text can be compared with the URI lilv reports for the
    // bundle.
    auto path = fs::weakly_canonical(folder).string();
    if (path.empty() || path.back() != '/')
        path += '/';
    return "file://" + path;
}

std::string parameterUri(const std::string& pluginUri, const char* id)
{
    // The framework's wrapper names each parameter "<plug-in URI>:<id>".
    return pluginUri + ":" + id;
}

World::World(const fs::path& bundle, const std::string& pluginUri)
{
    world = lilv_world_new();
    if (world == nullptr)
        throw Fatal("lilv_world_new failed");
    Node path(lilv_new_string(world, "/usr/lib/lv2"));
    // Has to come before lilv_world_load_all, which takes its search path from this option.
    lilv_world_set_option(world, LILV_OPTION_LV2_PATH, path.get());
    lilv_world_load_all(world);

    Node bundleNode(lilv_new_uri(world, bundleUri(bundle).c_str()));
    lilv_world_load_bundle(world, bundleNode.get());

    Node uri(lilv_new_uri(world, pluginUri.c_str()));
    plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri.get());
    if (plugin == nullptr)
        throw Fatal("no plug-in <" + pluginUri + "> in " + bundle.string());
}

World::~World()
{
    // Nodes reach into their world when they are freed, so those made from it have to be gone by
    // now.
    lilv_world_free(world);
}

std::vector<PortInfo> describePorts(const World& w)
{
    const uint32_t count = lilv_plugin_get_num_ports(w.plugin);
    std::vector<float> mins(count), maxs(count), defs(count);
    // The arrays are indexed by port; lilv writes NaN where a port gives no value.
    lilv_plugin_get_port_ranges_float(w.plugin, mins.data(), maxs.data(), defs.data());

    const auto audio = w.uri(LV2_CORE__AudioPort), control = w.uri(LV2_CORE__ControlPort),
               atom = w.uri(LV2_ATOM__AtomPort), input = w.uri(LV2_CORE__InputPort),
               midi = w.uri(LV2_MIDI__MidiEvent), designation = w.uri(LV2_CORE__designation),
               minimumSize = w.uri(LV2_RESIZE_PORT__minimumSize);

    std::vector<PortInfo> ports;
    for (uint32_t i = 0; i < count; ++i)
    {
        const LilvPort* port = lilv_plugin_get_port_by_index(w.plugin, i);
        PortInfo info;
        info.index = i;
        info.symbol = text(lilv_port_get_symbol(w.plugin, port));
        info.input = lilv_port_is_a(w.plugin, port, input.get());
        if (lilv_port_is_a(w.plugin, port, audio.get()))
            info.kind = PortInfo::Kind::audio;
        else if (lilv_port_is_a(w.plugin, port, control.get()))
            info.kind = PortInfo::Kind::control;
        else if (lilv_port_is_a(w.plugin, port, atom.get()))
            info.kind = PortInfo::Kind::atom;
        info.minimum = mins[i];
        info.maximum = maxs[i];
        info.defaultValue = defs[i];
        info.supportsMidi = lilv_port_supports_event(w.plugin, port, midi.get());
        if (Node d { lilv_port_get(w.plugin, port, designation.get()) })
            info.designation = text(d.get());
        // A size that is no number arrives as NaN. Since 0.0 is the first argument and 0.0 < NaN
        // is false, std::max returns 0; a negative size ends as 0 too.
        if (Node size { lilv_port_get(w.plugin, port, minimumSize.get()) })
            info.minimumSize = (size_t) std::max(0.0, numberOf(size.get()));
        ports.push_back(info);
    }
    return ports;
}

}  // namespace lv2host
