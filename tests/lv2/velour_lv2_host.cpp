// velour-lv2-host: loads the LV2 bundle of this build through lilv, the
// library most Linux hosts are built on, and uses it the way a host does.
//
//   velour-lv2-host --bundle DIR --uri URI            checks, exit 0 or 1
//   velour-lv2-host --bundle DIR --uri URI --bench    figures, never pass/fail
//
// The checks: the plug-in is found in DIR (not some other copy) under its URI
// with its name, class, maker, ports and required features; its 32 parameters
// and 21 presets match the parameter table and the factory programs; at
// 44.1 kHz and at 48 kHz it plays notes sent as MIDI events on its atom port
// (silence before the first note, sound while notes are held, every sample
// finite and within +-1, two instances alike to the bit, no MIDI coming back
// out); a patch:Set message changes a parameter; and restoring each preset
// selects its program.
//
// The figures: the bundle's size, how long a fresh process takes to load the
// world and instantiate the plug-in, and the real-time factor of the worst
// case through this host next to velour-render --bench for the same notes.

#include "ParamTable.h"
#include "presets/Presets.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/presets/presets.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// Runs one LV2 plug-in the way a host does and either checks or measures it. World finds the
// plug-in through lilv, describePorts turns its ports into plain records, and Instance connects
// buffers to them and plays block by block: queued events go in as an atom sequence, audio and a
// decoded atom output come back. play feeds a Score to instances in turns and collects Takes for
// the checks to judge. The instances of a run share one UridMap, and it, the World and the port
// list must outlive them. Failures are counted in one global that decides the exit code.
constexpr const char* kRdfsLabel = "http://www.w3.org/2000/01/rdf-schema#label";
constexpr const char* kRdfsRange = "http://www.w3.org/2000/01/rdf-schema#range";
constexpr const char* kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
constexpr const char* kRdfValue = "http://www.w3.org/1999/02/22-rdf-syntax-ns#value";
// The audio buffers are this many frames long and Instance::run refuses a longer block, so no
// entry of kBlockPattern may exceed it. The plug-in is told the same number as its maximum block
// length.
constexpr int kMaxBlock = 512;

//==============================================================================
// Failures are collected, not thrown, so one run reports everything wrong.
int failures = 0;

// Takes a printf format, so a std::string has to be passed as c_str(). Because each call raises
// the count at once, a caller can save the count before a group of tests and see afterwards
// whether that group added to it.
void fail(const char* format, ...)
{
    ++failures;
    std::va_list args;
    va_start(args, format);
    std::fprintf(stderr, "[lv2] FAIL: ");
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    va_end(args);
}

void note(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::printf("[lv2] ");
    std::vprintf(format, args);
    std::printf("\n");
    va_end(args);
    // Flushed at once, so the line is already out if a later step takes the process down.
    std::fflush(stdout);
}

// What even a careful host could not go on from.
struct Fatal : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

//==============================================================================
// urid:map and urid:unmap. The plug-in maps from its constructor and from the
// audio thread; the framework's message thread may map too, hence the lock.
class UridMap
{
public:
    // Both features carry this object's address as their handle, so the map must stay where it is
    // for as long as a plug-in holds them.
    UridMap()
    {
        mapFeature.handle = this;
        // A lambda that captures nothing converts to the plain C function pointer LV2 asks for;
        // the object comes back through the handle.
        mapFeature.map = [](LV2_URID_Map_Handle handle, const char* uri) {
            return static_cast<UridMap*>(handle)->map(uri);
        };
        unmapFeature.handle = this;
        unmapFeature.unmap = [](LV2_URID_Unmap_Handle handle, LV2_URID urid) {
            return static_cast<UridMap*>(handle)->unmap(urid);
        };
    }

    LV2_URID map(const char* uri)
    {
        // Lookup and insertion share one lock. Otherwise two threads mapping the same new URI
        // could both miss it and end up with different ids.
        std::lock_guard<std::mutex> lock(mutex);
        auto it = ids.find(uri);
        if (it != ids.end())
            return it->second;
        uris.emplace_back(uri);
        // The id is the count after the insertion: the first URI gets 1, the second 2, and unmap
        // finds the string at id - 1.
        const auto id = (LV2_URID) uris.size();  // 0 is never a valid URID
        ids.emplace(uris.back(), id);
        return id;
    }

    // An id that was not handed out, 0 included, gives null. The pointer stays usable after the
    // lock is released, because no string is removed or changed later.
    const char* unmap(LV2_URID id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return id >= 1 && id <= uris.size() ? uris[id - 1].c_str() : nullptr;
    }

    LV2_URID_Map mapFeature {};
    LV2_URID_Unmap unmapFeature {};

private:
    std::mutex mutex;
    std::deque<std::string> uris;  // a deque keeps every c_str() where it is
    std::unordered_map<std::string, LV2_URID> ids;
};

//==============================================================================
// lilv nodes free themselves.
struct NodeFree
{
    // unique_ptr does not call its deleter for null, so a lilv call that found nothing can go
    // straight into a Node.
    void operator()(LilvNode* node) const { lilv_node_free(node); }
};
using Node = std::unique_ptr<LilvNode, NodeFree>;

struct NodesFree
{
    // Frees the collection together with its nodes. What lilv_nodes_get returns belongs to the
    // collection, so the loops below keep it as a plain pointer; putting it in a Node would free
    // it twice.
    void operator()(LilvNodes* nodes) const { lilv_nodes_free(nodes); }
};
using Nodes = std::unique_ptr<LilvNodes, NodesFree>;

// A missing node becomes an empty string, so a value the description leaves out simply fails the
// comparison with the expected text.
std::string text(const LilvNode* node)
{
    return node != nullptr ? lilv_node_as_string(node) : std::string();
}

// Null counts as no number, which tells a missing minimum, maximum or default apart from one that
// is 0.
bool isNumber(const LilvNode* node)
{
    return node != nullptr && (lilv_node_is_float(node) || lilv_node_is_int(node));
}

// NaN stands for a missing or non-numeric node. Ordered comparisons with NaN are false, so
// closeInRange cannot accept one by accident.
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
    // Resolves links and dots so that the result can be compared as text with the URI lilv
    // reports: the folder /tmp/Velour.lv2 ends as the file URI of /tmp/Velour.lv2/, with the slash
    // added once.
    auto path = fs::weakly_canonical(folder).string();
    if (path.empty() || path.back() != '/')
        path += '/';
    return "file://" + path;
}

//==============================================================================
// The world with the LV2 vocabularies of the system (for plug-in classes)
// and the one bundle under test. LV2_PATH is set as an option, so a Velour
// installed in ~/.lv2 cannot stand in for the bundle of this build.
struct World
{
    // Ends either with a plug-in found or with Fatal thrown, so the users of a World need not test
    // plugin for null.
    World(const fs::path& bundle, const std::string& pluginUri)
    {
        world = lilv_world_new();
        if (world == nullptr)
            throw Fatal("lilv_world_new failed");
        Node path(lilv_new_string(world, "/usr/lib/lv2"));
        // Has to come before lilv_world_load_all, which takes its search path from this option.
        lilv_world_set_option(world, LILV_OPTION_LV2_PATH, path.get());
        lilv_world_load_all(world);

        // The bundle is loaded by its own URI, because it need not lie on the search path.
        Node bundleNode(lilv_new_uri(world, bundleUri(bundle).c_str()));
        lilv_world_load_bundle(world, bundleNode.get());

        Node uri(lilv_new_uri(world, pluginUri.c_str()));
        // The pointer belongs to the world's plug-in collection: it is not freed separately and is
        // valid only as long as the world.
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri.get());
        if (plugin == nullptr)
            throw Fatal("no plug-in <" + pluginUri + "> in " + bundle.string());
    }

    // Nodes reach into their world when they are freed, so they have to be gone before this runs.
    // The checks keep theirs as locals while the caller still holds the World.
    ~World() { lilv_world_free(world); }

    // A copy would free the same lilv world a second time.
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    Node uri(const char* u) const { return Node(lilv_new_uri(world, u)); }
    Node uri(const std::string& u) const { return uri(u.c_str()); }

    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
};

//==============================================================================
struct PortInfo
{
    enum class Kind { audio, control, atom, other };
    uint32_t index = 0;
    Kind kind = Kind::other;
    bool input = false;
    std::string symbol;
    std::string designation;
    float minimum = 0.0f, maximum = 0.0f, defaultValue = 0.0f;
    bool supportsMidi = false;
    size_t minimumSize = 0;  // rsz:minimumSize of an atom port, 0 when not given
};

std::vector<PortInfo> describePorts(const World& w)
{
    const uint32_t count = lilv_plugin_get_num_ports(w.plugin);
    std::vector<float> mins(count), maxs(count), defs(count);
    // The three arrays are indexed by port. lilv writes NaN where a port gives no value, which is
    // why Instance tests defaultValue for NaN before using it.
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
        // The first class that fits decides. A port that is none of the three keeps Kind::other,
        // which checkDescription reports as a failure.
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
        // lilv_port_get returns null for a property the port lacks; the condition is then false
        // and designation stays empty.
        if (Node d { lilv_port_get(w.plugin, port, designation.get()) })
            info.designation = text(d.get());
        // A size that is no number arrives as NaN. Since 0.0 is the first argument and 0.0 < NaN
        // is false, std::max returns 0, so no NaN is cast to an integer. A negative size ends as 0
        // too.
        if (Node size { lilv_port_get(w.plugin, port, minimumSize.get()) })
            info.minimumSize = (size_t) std::max(0.0, numberOf(size.get()));
        ports.push_back(info);
    }
    return ports;
}

//==============================================================================
// One instance with every port connected to a buffer of this host, fed one
// block at a time. Events for the next block are queued with their frame.
class Instance
{
public:
    // What the plug-in wrote to its atom output in one block. Without such a port the defaults
    // stand, so validSequence stays true.
    struct Output
    {
        int midiEvents = 0;
        std::vector<std::pair<std::string, float>> patchSets;  // property URI, value
        bool validSequence = true;
    };

    // portsIn and mapIn are kept as references, so both must outlive the instance. The steps
    // depend on their order: buffer sizes, options and features are complete before the plug-in is
    // instantiated, and the ports are connected before it is activated.
    Instance(const World& w, const std::vector<PortInfo>& portsIn, UridMap& mapIn, double rateIn)
        : ports(portsIn), urids(mapIn), rate(rateIn)
    {
        atomSequence = urids.map(LV2_ATOM__Sequence);
        atomChunk = urids.map(LV2_ATOM__Chunk);
        atomObject = urids.map(LV2_ATOM__Object);
        atomFloat = urids.map(LV2_ATOM__Float);
        atomUrid = urids.map(LV2_ATOM__URID);
        midiEvent = urids.map(LV2_MIDI__MidiEvent);
        patchSet = urids.map(LV2_PATCH__Set);
        patchProperty = urids.map(LV2_PATCH__property);
        patchValue = urids.map(LV2_PATCH__value);

        // Every atom port gets at least what it asks for, in 64-bit words so
        // that each atom starts 8-byte aligned; sequenceSize tells the
        // plug-in the smallest of them.
        atomBytes.assign(ports.size(), 0);
        for (const auto& port : ports)
            if (port.kind == PortInfo::Kind::atom)
            {
                // Rounds up to whole 8-byte words with a floor of 8192 bytes: a port asking for
                // 10001 gets (10001 + 7) / 8 * 8 = 10008, and one that gives no size gets 8192.
                atomBytes[port.index] = (std::max<size_t>(port.minimumSize, 8192) + 7) / 8 * 8;
                // 0 means that no atom port has been seen yet; without this case std::min would
                // stay at 0.
                sequenceSize = sequenceSize == 0 ? (int32_t) atomBytes[port.index]
                                                 : std::min(sequenceSize, (int32_t) atomBytes[port.index]);
            }

        // The block lengths this host will use: anything from 1 to kMaxBlock.
        const LV2_URID atomInt = urids.map(LV2_ATOM__Int);
        // Each option holds the address of a member rather than its value, so these members must
        // keep their place for the life of the instance. The entry of zeros ends the list.
        options = {
            { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), atomInt, &maxBlock },
            { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), atomInt, &minBlock },
            { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t), atomInt, &maxBlock },
            { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__sequenceSize), sizeof(int32_t), atomInt, &sequenceSize },
            { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_PARAMETERS__sampleRate), sizeof(float), atomFloat, &sampleRateOption },
            { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
        };
        // Set after the list was built, which works because the list only points here. It must be
        // in place before the instantiate call below, where the plug-in can read it.
        sampleRateOption = (float) rate;

        mapFeature = { LV2_URID__map, &urids.mapFeature };
        unmapFeature = { LV2_URID__unmap, &urids.unmapFeature };
        optionsFeature = { LV2_OPTIONS__options, options.data() };
        boundedFeature = { LV2_BUF_SIZE__boundedBlockLength, nullptr };
        // The null ends the list for LV2. The entries point to the feature members, and one of
        // those to the data of options, so options must not be resized from here on.
        features = { &mapFeature, &unmapFeature, &optionsFeature, &boundedFeature, nullptr };

        lv2_atom_forge_init(&forge, &urids.mapFeature);

        // On null there is nothing to release, and since the constructor throws, the destructor
        // does not run either.
        instance = lilv_plugin_instantiate(w.plugin, rate, features.data());
        if (instance == nullptr)
            throw Fatal("lilv_plugin_instantiate failed at " + std::to_string(rate) + " Hz");

        // The outer vectors get their full size before the loop takes addresses into them. Growing
        // controls later would leave the plug-in with dangling port pointers.
        controls.assign(ports.size(), 0.0f);
        audio.resize(ports.size());
        atoms.resize(ports.size());
        for (const auto& port : ports)
        {
            void* data = nullptr;
            switch (port.kind)
            {
                case PortInfo::Kind::audio:
                    audio[port.index].assign(kMaxBlock, 0.0f);
                    data = audio[port.index].data();
                    // Collected in the order of the ports, so the first audio output becomes
                    // audioOutput(0), which play records as left.
                    if (!port.input)
                        audioOuts.push_back(port.index);
                    break;
                case PortInfo::Kind::control:
                    // A port without a default starts at 0, as NaN would otherwise reach the
                    // plug-in as a control value.
                    controls[port.index] = std::isnan(port.defaultValue) ? 0.0f : port.defaultValue;
                    data = &controls[port.index];
                    break;
                case PortInfo::Kind::atom:
                {
                    atoms[port.index].assign(atomBytes[port.index] / 8, 0);
                    data = atoms[port.index].data();
                    (port.input ? atomIn : atomOut) = (int) port.index;
                    break;
                }
                // data stays null, so such a port is connected to nothing.
                case PortInfo::Kind::other:
                    break;
            }
            lilv_instance_connect_port(instance, port.index, data);
        }
        if (audioOuts.size() != 2)
        {
            // The destructor does not run for a constructor that throws, so the instance is freed
            // by hand. It has not been activated yet and needs no deactivate.
            lilv_instance_free(instance);
            throw Fatal("the plug-in has " + std::to_string(audioOuts.size()) + " audio outputs; this host plays stereo");
        }
        lilv_instance_activate(instance);
    }

    ~Instance()
    {
        // Pairs with the activate at the end of the constructor and has to come before the free.
        lilv_instance_deactivate(instance);
        lilv_instance_free(instance);
    }

    // The plug-in holds addresses of this object's buffers and options, which a copy would not
    // take over, and two copies would free the same instance twice.
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    const LV2_Feature* const* featureList() const { return features.data(); }
    LilvInstance* handle() const { return instance; }
    // i is 0 or 1, since the constructor accepts no other number of outputs. The buffer holds the
    // latest block only, and after a block of n frames only its first n samples belong to that
    // block.
    const float* audioOutput(size_t i) const { return audio[audioOuts[i]].data(); }

    // frame counts from the start of the next block, not from the start of the score; play does
    // the conversion.
    void queueMidi(uint32_t frame, uint8_t status, uint8_t data1, uint8_t data2)
    {
        pending.push_back({ frame, false, { status, data1, data2 }, 0, 0.0f });
    }

    void queuePatchSet(uint32_t frame, const std::string& propertyUri, float value)
    {
        // value is in the parameter's own units, such as -30 for a volume in dB, and not in the
        // 0..1 form.
        pending.push_back({ frame, true, {}, urids.map(propertyUri.c_str()), value });
    }

    // Runs one block of n frames with the queued events (those at frames
    // beyond the block are the caller's mistake) and reads the atom output.
    Output run(uint32_t n)
    {
        // A longer block would overrun the audio buffers, which hold kMaxBlock frames.
        if (n == 0 || n > (uint32_t) kMaxBlock)
            throw Fatal("block of " + std::to_string(n) + " frames");
        writeInputSequence(n);
        if (atomOut >= 0)
        {
            // The plug-in learns the space it may write from the atom's size.
            auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(atoms[(size_t) atomOut].data());
            // A buffer of 8192 bytes is announced as a chunk of 8192 - 8 = 8184. The header is
            // rewritten before each block because the plug-in replaces it with the type and size
            // of what it wrote. If it writes nothing, the type stays chunk and readOutputSequence
            // reports an invalid sequence.
            seq->atom.type = atomChunk;
            seq->atom.size = (uint32_t) (atoms[(size_t) atomOut].size() * 8 - sizeof(LV2_Atom));
        }
        lilv_instance_run(instance, n);
        return readOutputSequence();
    }

private:
    // One queued event of either sort: a patch:Set uses property and value, a MIDI event uses
    // midi, and the fields of the other sort stay zero.
    struct Event
    {
        uint32_t frame;
        bool isPatchSet;
        std::array<uint8_t, 3> midi;
        LV2_URID property;
        float value;
    };

    void writeInputSequence(uint32_t n)
    {
        // A sequence has to run in time order, while events arrive in the order of the score's
        // notes. The stable sort keeps the queueing order within a frame, so parameters set at
        // frame 0 stay ahead of notes that start there.
        std::stable_sort(pending.begin(), pending.end(),
                         [](const Event& a, const Event& b) { return a.frame < b.frame; });
        if (atomIn < 0)
        {
            // Without an input port the events are dropped; if they were kept, the queue would
            // grow from block to block.
            pending.clear();
            return;
        }
        auto& buffer = atoms[(size_t) atomIn];
        lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(buffer.data()), buffer.size() * 8);
        LV2_Atom_Forge_Frame sequenceFrame;
        // The forge calls return 0 when the buffer is full. ok carries that along the chain, so
        // after the first failure nothing more is written and the block ends in Fatal instead of a
        // truncated sequence.
        bool ok = lv2_atom_forge_sequence_head(&forge, &sequenceFrame, 0) != 0;
        for (const auto& event : pending)
        {
            // A sequence covers just the block it is sent with, so an event at frame n belongs to
            // the next one, at frame 0.
            if (event.frame >= n)
                throw Fatal("event at frame " + std::to_string(event.frame) + " in a block of " + std::to_string(n));
            ok = ok && lv2_atom_forge_frame_time(&forge, event.frame) != 0;
            if (event.isPatchSet)
            {
                // What is written between here and the pop counts towards the object's size. The
                // property goes in as a URID and the value as a float, the same types
                // readOutputSequence accepts.
                LV2_Atom_Forge_Frame objectFrame;
                ok = ok && lv2_atom_forge_object(&forge, &objectFrame, 0, patchSet) != 0;
                ok = ok && lv2_atom_forge_key(&forge, patchProperty) != 0;
                ok = ok && lv2_atom_forge_urid(&forge, event.property) != 0;
                ok = ok && lv2_atom_forge_key(&forge, patchValue) != 0;
                ok = ok && lv2_atom_forge_float(&forge, event.value) != 0;
                if (ok)
                    lv2_atom_forge_pop(&forge, &objectFrame);
            }
            else
            {
                // Note-on and note-off, three bytes each.
                ok = ok && lv2_atom_forge_atom(&forge, 3, midiEvent) != 0;
                // The atom header written just before announces 3 bytes. This call adds them and
                // pads to the next 8-byte boundary, where the following event has to begin.
                ok = ok && lv2_atom_forge_write(&forge, event.midi.data(), 3) != 0;
            }
        }
        if (!ok)
            throw Fatal("the events of one block do not fit the input port's buffer");
        lv2_atom_forge_pop(&forge, &sequenceFrame);
        // The events belong to this block alone; left in the queue, they would be sent again with
        // the next one.
        pending.clear();
    }

    Output readOutputSequence() const
    {
        Output out;
        if (atomOut < 0)
            return out;
        const auto& buffer = atoms[(size_t) atomOut];
        const auto* seq = reinterpret_cast<const LV2_Atom_Sequence*>(buffer.data());
        // Both tests have to come before the loop. With another type or a size beyond the buffer,
        // the loop would walk over bytes that are not events.
        if (seq->atom.type != atomSequence || sizeof(LV2_Atom) + seq->atom.size > buffer.size() * 8)
        {
            out.validSequence = false;
            return out;
        }
        LV2_ATOM_SEQUENCE_FOREACH (seq, event)
        {
            if (event->body.type == midiEvent)
                ++out.midiEvents;
            else if (event->body.type == atomObject)
            {
                const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
                if (object->body.otype != patchSet)
                    continue;
                // lv2_atom_object_get leaves a pointer untouched when its key is absent, so both
                // start as null. The final 0 ends its argument list.
                const LV2_Atom* property = nullptr;
                const LV2_Atom* value = nullptr;
                lv2_atom_object_get(object, patchProperty, &property, patchValue, &value, 0);
                // The types are tested before the casts. A patch:Set with a missing key or a value
                // that is not a float is passed over, without marking the sequence invalid.
                if (property != nullptr && property->type == atomUrid && value != nullptr && value->type == atomFloat)
                {
                    // An id the map does not know gives null and is recorded as "?", which matches
                    // no parameter URI later.
                    const char* uri = urids.unmap(reinterpret_cast<const LV2_Atom_URID*>(property)->body);
                    out.patchSets.emplace_back(uri != nullptr ? uri : "?",
                                               reinterpret_cast<const LV2_Atom_Float*>(value)->body);
                }
            }
        }
        return out;
    }

    const std::vector<PortInfo>& ports;
    UridMap& urids;
    double rate;

    LV2_URID atomSequence = 0, atomChunk = 0, atomObject = 0, atomFloat = 0, atomUrid = 0, midiEvent = 0,
             patchSet = 0, patchProperty = 0, patchValue = 0;
    int32_t maxBlock = kMaxBlock, minBlock = 1, sequenceSize = 0;
    float sampleRateOption = 0.0f;
    std::vector<LV2_Options_Option> options;
    LV2_Feature mapFeature {}, unmapFeature {}, optionsFeature {}, boundedFeature {};
    std::vector<const LV2_Feature*> features;
    LV2_Atom_Forge forge {};

    LilvInstance* instance = nullptr;
    std::vector<float> controls;
    std::vector<std::vector<float>> audio;
    std::vector<size_t> atomBytes;
    std::vector<std::vector<uint64_t>> atoms;
    std::vector<uint32_t> audioOuts;
    // Port indices, with -1 for a port the plug-in does not have. If there are several atom ports
    // in one direction, the last one is used.
    int atomIn = -1, atomOut = -1;
    std::vector<Event> pending;
};

//==============================================================================
std::vector<std::string> splitChoices(const char* choices)
{
    std::vector<std::string> result;
    if (choices == nullptr)
        return result;
    std::string all(choices);
    size_t start = 0;
    for (;;)
    {
        // "a|b" gives bar = 1 and the piece "a", then start = 2, no further bar, and "b". At npos
        // the length bar - start exceeds what is left, so substr takes the rest. An empty string
        // gives one empty choice, a null pointer none at all.
        const size_t bar = all.find('|', start);
        result.push_back(all.substr(start, bar - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    return result;
}

std::string parameterUri(const std::string& pluginUri, const char* id)
{
    // The framework's wrapper names each parameter "<plug-in URI>:<id>".
    return pluginUri + ":" + id;
}

// Equal within a millionth of the parameter's span: the description is
// written as text from single-precision values.
bool closeInRange(double a, double b, const velour::ParamDef& row)
{
    // The tolerance does not drop below 1e-6: a span of 120 allows 1.2e-4, a span of 0.5 still
    // 1e-6. NaN on either side gives false.
    return std::abs(a - b) <= 1e-6 * std::max(1.0, (double) (row.max - row.min));
}

//==============================================================================
void checkDescription(const World& w, const fs::path& bundle, const std::string& pluginUri,
                      const std::vector<PortInfo>& ports)
{
    // The system folder is loaded as well, so a plug-in with the same URI there could otherwise be
    // examined in place of the one under test.
    const std::string found = text(lilv_plugin_get_bundle_uri(w.plugin));
    if (found != bundleUri(bundle))
        fail("the plug-in was found in %s, not in the bundle under test %s", found.c_str(), bundleUri(bundle).c_str());
    if (!lilv_plugin_verify(w.plugin))
        fail("lilv_plugin_verify rejects the plug-in");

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
    Nodes required(lilv_plugin_get_required_features(w.plugin));
    std::string requiredList;
    LILV_FOREACH (nodes, i, required.get())
    {
        const std::string feature = text(lilv_nodes_get(required.get(), i));
        // Keeps what follows the last / or #, so a URI ending in urid#map is listed as "map". With
        // neither character, npos + 1 wraps to 0 and the whole text is kept.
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
        switch (port.kind)
        {
            case PortInfo::Kind::audio:
                (port.input ? audioIn : audioOut)++;
                break;
            case PortInfo::Kind::atom:
                // The three conditions belong together: an atom input that takes MIDI but is not
                // designated as the control port does not count.
                if (port.input && port.supportsMidi && port.designation == LV2_CORE__control)
                    ++midiIn;
                if (!port.input)
                    ++atomOut;
                if (port.minimumSize == 0)
                    fail("atom port \"%s\" gives no rsz:minimumSize", port.symbol.c_str());
                break;
            case PortInfo::Kind::control:
                controlList += (controlList.empty() ? "" : ", ") + port.symbol + (port.input ? " (in)" : " (out)");
                // Written as a negated range test so that NaN, lilv's mark for a missing value,
                // fails it too.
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
    // Subject and predicate are given and the object is left open, so each list holds the
    // parameters the plug-in names with that property.
    Nodes writables(lilv_world_find_nodes(w.world, lilv_plugin_get_uri(w.plugin), writable.get(), nullptr));
    Nodes readables(lilv_world_find_nodes(w.world, lilv_plugin_get_uri(w.plugin), readable.get(), nullptr));
    const auto label = w.uri(kRdfsLabel), range = w.uri(kRdfsRange), type = w.uri(kRdfType),
               value = w.uri(kRdfValue), parameterClass = w.uri(LV2_CORE_PREFIX "Parameter"),
               atomFloat = w.uri(LV2_ATOM__Float), minimum = w.uri(LV2_CORE__minimum),
               maximum = w.uri(LV2_CORE__maximum), defaultValue = w.uri(LV2_CORE__default),
               scalePoint = w.uri(LV2_CORE__scalePoint);

    if (lilv_nodes_size(writables.get()) != (unsigned) velour::kNumParams
        || lilv_nodes_size(readables.get()) != (unsigned) velour::kNumParams)
        fail("%u writable and %u readable parameters, expected %d of each", lilv_nodes_size(writables.get()),
             lilv_nodes_size(readables.get()), velour::kNumParams);

    int matching = 0;
    for (const auto& row : velour::paramTable())
    {
        const std::string uri = parameterUri(pluginUri, row.id);
        const auto node = w.uri(uri);
        // Saved so that the end of the loop can tell whether this row called fail. A row that
        // leaves through continue is not counted as matching either.
        const int before = failures;
        if (!lilv_nodes_contains(writables.get(), node.get()) || !lilv_nodes_contains(readables.get(), node.get()))
        {
            fail("parameter %s is not both patch:writable and patch:readable", row.id);
            continue;
        }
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
        // One part out of line reports the whole range, with the texts as lilv read them beside
        // the table's numbers. A missing node shows up there as empty text.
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
        std::map<int, std::string> pointLabels;
        LILV_FOREACH (nodes, i, points.get())
        {
            const LilvNode* point = lilv_nodes_get(points.get(), i);
            Node pointLabel(lilv_world_get(w.world, point, label.get(), nullptr));
            Node pointValue(lilv_world_get(w.world, point, value.get(), nullptr));
            // Keyed by the rounded value, because a scale point's value may be read as 1.0 where
            // the table means choice number 1. The map also makes the order of the points
            // irrelevant.
            pointLabels[(int) std::lround(numberOf(pointValue.get()))] = text(pointLabel.get());
        }
        std::map<int, std::string> expectedPoints;
        for (size_t c = 0; c < choices.size(); ++c)
            expectedPoints[(int) c] = choices[c];
        // Comparing the maps catches a missing point, an extra one and a wrong label alike. A
        // parameter without choices has an empty expected map, so a single scale point is already
        // a failure.
        if (pointLabels != expectedPoints)
            fail("parameter %s: %zu scale points, expected the %zu choices %s", row.id, pointLabels.size(),
                 choices.size(), row.choices != nullptr ? row.choices : "(none)");
        if (failures == before)
            ++matching;
    }
    note("parameters: %d of %d match the table (URI, label, range, default, choices)", matching, velour::kNumParams);

    // Presets: one per factory program, named as the program.
    const auto presetClass = w.uri(LV2_PRESETS__Preset);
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
    // Sorted because only the names matter and not their order. Since these are lists and not
    // sets, a name that occurs twice still makes a difference.
    std::sort(names.begin(), names.end());
    std::sort(expectedNames.begin(), expectedNames.end());
    if (names != expectedNames)
        fail("%zu presets whose names differ from the %zu factory programs", names.size(), expectedNames.size());
    note("presets: %zu, named as the factory programs", names.size());
}

//==============================================================================
// What one instance played over a score.
struct Take
{
    // One sample for each frame of the score, so an index into either vector is also a frame of
    // the score.
    std::vector<float> left, right;
    int midiEventsOut = 0;
    bool validSequences = true;
};

struct Score
{
    struct Note
    {
        // Both are frames from the start of the score. play does not send an event that lies at or
        // beyond length.
        uint32_t on, off;
        uint8_t key, velocity;
    };
    std::vector<Note> notes;
    uint32_t length = 0;
    std::vector<std::pair<std::string, float>> settings;  // patch:Set at frame 0: parameter URI, value
};

// Block sizes that do not divide each other, so events land anywhere in a block.
constexpr std::array<uint32_t, 6> kBlockPattern { 512, 333, 512, 128, 77, 480 };

// Plays the score on each of the instances, block by block in turns, so that
// instances alive together share nothing that changes what they play.
std::vector<Take> play(std::vector<Instance*> instances, const Score& score)
{
    std::vector<Take> takes(instances.size());
    for (auto& take : takes)
    {
        take.left.reserve(score.length);
        take.right.reserve(score.length);
    }
    uint32_t start = 0;
    for (size_t b = 0; start < score.length; ++b)
    {
        // The last block is cut to what remains, so a take ends exactly at length. In chordScore
        // at 48 kHz the first note is at frame 12013; the block that holds it has 480 frames and
        // starts at 11772, so the note-on is queued at frame 241.
        const uint32_t n = std::min(kBlockPattern[b % kBlockPattern.size()], score.length - start);
        for (size_t k = 0; k < instances.size(); ++k)
        {
            auto& instance = *instances[k];
            // Queued ahead of the notes, an order the sort in Instance preserves at frame 0.
            if (start == 0)
                for (const auto& [uri, value] : score.settings)
                    instance.queuePatchSet(0, uri, value);
            for (const auto& event : score.notes)
            {
                // The range is half open: an event at start + n falls into the next block as its
                // frame 0, so it is sent once and not twice.
                if (event.on >= start && event.on < start + n)
                    instance.queueMidi(event.on - start, 0x90, event.key, event.velocity);
                if (event.off >= start && event.off < start + n)
                    instance.queueMidi(event.off - start, 0x80, event.key, 0);
            }
            const auto out = instance.run(n);
            takes[k].midiEventsOut += out.midiEvents;
            takes[k].validSequences = takes[k].validSequences && out.validSequence;
            // Copied before this instance runs again, since its next block overwrites the buffers.
            // Only n samples are taken, as the rest is left from a longer block.
            takes[k].left.insert(takes[k].left.end(), instance.audioOutput(0), instance.audioOutput(0) + n);
            takes[k].right.insert(takes[k].right.end(), instance.audioOutput(1), instance.audioOutput(1) + n);
        }
        start += n;
    }
    return takes;
}

double rms(const Take& take, uint32_t from, uint32_t to)
{
    // Averages over both channels, hence the divisor 2 * (to - from): a constant 0.1 in both gives
    // 0.1. An empty or reversed range gives 0, and the test for it keeps the unsigned difference
    // from wrapping. to must not exceed the length of the take.
    double sum = 0.0;
    for (uint32_t i = from; i < to; ++i)
        sum += (double) take.left[i] * take.left[i] + (double) take.right[i] * take.right[i];
    return to > from ? std::sqrt(sum / (2.0 * (to - from))) : 0.0;
}

// Two notes, the second a little later, released together, then a tail.
Score chordScore(double rate)
{
    Score score;
    const auto at = [rate](double seconds) { return (uint32_t) std::lround(seconds * rate); };
    // The extra 13, 5 and 7 frames move the events off round positions. At 48 kHz the first note
    // runs from 12013 to 48000, the second from 16805 to 48007, and the score ends at 76800.
    score.notes.push_back({ at(0.25) + 13, at(1.0), 60, 100 });
    score.notes.push_back({ at(0.35) + 5, at(1.0) + 7, 67, 90 });
    score.length = at(1.6);
    return score;
}

void checkPlaying(const World& w, const std::vector<PortInfo>& ports, UridMap& urids, const std::string& pluginUri,
                  double rate)
{
    const Score score = chordScore(rate);
    const uint32_t firstOn = score.notes[0].on;
    // Measuring starts 0.3 s after the first note-on, when the second note is held as well, and
    // stops at the first note-off: frames 26413 to 48000 at 48 kHz.
    const uint32_t heldFrom = firstOn + (uint32_t) (0.3 * rate), heldTo = score.notes[0].off;

    // Both are alive at once and play runs them in turns, so state leaking from one to the other
    // could show up in the comparison below.
    Instance a(w, ports, urids, rate), b(w, ports, urids, rate);
    const auto takes = play({ &a, &b }, score);
    const Take& take = takes[0];

    // firstSound starts as the length, meaning no sound yet. A take that is silent throughout
    // therefore passes the test for early sound and is caught by the RMS test instead.
    size_t nonFinite = 0, firstSound = take.left.size();
    float peak = 0.0f;
    for (size_t i = 0; i < take.left.size(); ++i)
    {
        for (const float s : { take.left[i], take.right[i] })
        {
            // Samples that are not finite are counted but kept out of peak, where an infinity
            // would hide the level of all the others.
            if (!std::isfinite(s))
                ++nonFinite;
            else
                peak = std::max(peak, std::abs(s));
            if (s != 0.0f && firstSound == take.left.size())
                firstSound = i;
        }
    }
    const double held = rms(take, heldFrom, heldTo);
    const char* where = rate == 44100.0 ? "44.1 kHz" : "48 kHz";
    if (nonFinite != 0)
        fail("%s: %zu samples are not finite", where, nonFinite);
    if (peak > 1.0f)
        fail("%s: peak %.4f above full scale", where, (double) peak);
    // Nothing may sound before the first note-on, not even in the block that
    // carries it: events are placed to the frame.
    if (firstSound < firstOn)
        fail("%s: sound at frame %zu, before the first note-on at frame %u", where, firstSound, firstOn);
    // -60 dBFS: a held chord on the default patch is far louder than that.
    if (!(held > 1e-3))
        fail("%s: RMS %.2e while the notes are held: silent", where, held);
    if (take.midiEventsOut != 0)
        fail("%s: %d MIDI events came out of the atom output", where, take.midiEventsOut);
    if (!take.validSequences || !takes[1].validSequences)
        fail("%s: the atom output was not a sequence within the buffer after some block", where);

    size_t differing = 0;
    // memcmp compares bits and not values: 0.0 against -0.0 counts as a difference, while two NaNs
    // with the same bits do not.
    for (size_t i = 0; i < take.left.size(); ++i)
        if (std::memcmp(&take.left[i], &takes[1].left[i], sizeof(float)) != 0
            || std::memcmp(&take.right[i], &takes[1].right[i], sizeof(float)) != 0)
            ++differing;
    if (differing != 0)
        fail("%s: two instances fed the same blocks differ in %zu of %zu frames", where, differing, take.left.size());

    note("%s: %zu frames; silent until frame %zu (first note-on at %u); peak %.3f; RMS %.4f while held; "
         "%d MIDI events out; two instances %s",
         where, take.left.size(), firstSound, firstOn, (double) peak, held, take.midiEventsOut,
         differing == 0 ? "identical to the bit" : "DIFFER");

    // The volume step is tested at one rate only; the checks above have run for both by the time
    // main is done.
    if (rate != 48000.0)
        return;

    // A parameter set with patch:Set in the plug-in's own units: the output
    // volume from its default -6 dB to -30 dB lowers the held chord by 24 dB.
    Score quieter = score;
    quieter.settings.push_back({ parameterUri(pluginUri, "volume"), -30.0f });
    // A new instance, so the volume starts from its default and no tail of the earlier take is
    // left in it.
    Instance c(w, ports, urids, rate);
    const auto quietTake = play({ &c }, quieter);
    const double quietHeld = rms(quietTake[0], heldFrom, heldTo);
    // Both RMS values come from the same score and the same frames, so the ratio shows the volume
    // alone. A step of -24 dB is an amplitude factor of about 0.063.
    const double dB = 20.0 * std::log10(quietHeld / held);
    // The output stage soft-clips, so the louder take may be a little
    // compressed; allow 3 dB either way of the 24 dB step.
    if (!(dB < -21.0 && dB > -27.0))
        fail("48 kHz: patch:Set volume -30 dB changed the held chord by %.1f dB, expected about -24 dB", dB);
    note("48 kHz: patch:Set volume = -30 dB: held chord %.1f dB against the default -6 dB", dB);
}

// Restoring each preset through lilv's state API must select its program:
// the plug-in then reports all 32 values on its atom output.
void checkPresets(const World& w, const std::vector<PortInfo>& ports, UridMap& urids, const std::string& pluginUri)
{
    // One instance takes the presets one after the other, so each restore also has to replace
    // whatever the previous preset had set.
    Instance instance(w, ports, urids, 48000.0);
    const auto presetClass = w.uri(LV2_PRESETS__Preset), label = w.uri(kRdfsLabel);
    Nodes presets(lilv_plugin_get_related(w.plugin, presetClass.get()));

    // The pointers belong to presets, which has to live as long as this map is used. Of two
    // presets with the same label only the later one stays.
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
        // Without a callback for port values, lilv restores only through the plug-in's own state
        // interface. The features are the same ones the instance was created with.
        lilv_state_restore(state, instance.handle(), nullptr, nullptr, 0, instance.featureList());
        lilv_state_free(state);
        // The plug-in's reports arrive through its atom output, which is filled only while a block
        // runs. The audio of this block is ignored.
        const auto out = instance.run(64);

        std::map<std::string, float> reported;
        for (const auto& [uri, value] : out.patchSets)
            reported[uri] = value;

        // Saved after the restore so that good goes up only when no parameter of this program
        // called fail.
        const int before = failures;
        for (const auto& row : velour::paramTable())
        {
            // A parameter the program does not list is expected at its default, so a value left
            // over from the previous preset is noticed.
            float expected = row.def;
            for (const auto& [id, value] : program.values)
                if (std::strcmp(id, row.id) == 0)
                    expected = value;
            // As the processor holds it: within the range, and in whole
            // steps where the parameter has them (semitones, choices).
            expected = std::clamp(expected, row.min, row.max);
            // Clamped first, then rounded: a choice stored as 2.6 in a range of 0..5 is expected
            // as 3.
            if (std::strcmp(row.unit, "st") == 0 || row.choices != nullptr)
                expected = std::round(expected);
            // A value the plug-in did report may be off by 1e-4 of the span, and by 1e-4 at the
            // least: a span of 120 accepts 0.012, a span of 0.5 accepts 0.0001.
            auto it = reported.find(parameterUri(pluginUri, row.id));
            if (it == reported.end())
                fail("preset \"%s\": the plug-in reported no value for %s", program.name, row.id);
            // The value went through the framework's 0..1 form and back.
            else if (std::abs(it->second - expected) > 1e-4f * std::max(1.0f, row.max - row.min))
                fail("preset \"%s\": %s is %g, the program has %g", program.name, row.id, (double) it->second,
                     (double) expected);
        }
        if (failures == before)
            ++good;
    }
    note("presets restored through lilv: %d of %zu select their program (all 32 values as the program has them)",
         good, velour::presets().size());
}

//==============================================================================
// Figures.

double median(std::vector<double> v)
{
    // v is a copy, so sorting leaves the caller's order alone. Seven values give v[3]; four give
    // the mean of v[1] and v[2].
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 != 0 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    // Nearest rank, counted from 0: of 1875 values, p = 0.99 gives ceil(1856.25) - 1 = 1856, and p
    // = 1 gives 1874, the largest. The clamp is for p = 0, which comes out as -1.
    const double rank = std::ceil(p * (double) v.size()) - 1.0;
    return v[(size_t) std::clamp(rank, 0.0, (double) (v.size() - 1))];
}

std::string shellQuoted(const std::string& s)
{
    // Within single quotes the shell takes everything literally except the quote itself. That one
    // closes the string, adds an escaped quote and opens a new string, so it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (const char c : s)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

fs::path selfPath()
{
    // Linux keeps a link to the running executable here. printFigures starts that file again and
    // looks for velour-render in its folder, so neither argv[0] nor the working directory matters.
    return fs::read_symlink("/proc/self/exe");
}

// Runs a command and returns what it printed.
std::string capture(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        // The added line makes a failed command visible wherever its output is printed. If popen
        // itself fails, the result is empty.
        if (pclose(pipe) != 0)
            output += "(exit status not 0)\n";
    }
    return output;
}

// One cold start, in a process of its own: what a host pays the first time.
// Prints the seconds of the world load, of loading the library, of the first
// instantiation and of a second one beside it.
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
    // RTLD_NOW resolves the symbols during this call, so their cost counts towards the library
    // figure and not towards the first instance.
    void* handle = library != nullptr ? dlopen(library, RTLD_NOW | RTLD_LOCAL) : nullptr;
    lilv_free(library);
    if (handle == nullptr)
        throw Fatal("dlopen of the plug-in's library failed");
    const auto t2 = clock::now();
    UridMap urids;
    double first = 0.0, second = 0.0;
    {
        // The inner block destroys both instances before dlclose and before the World ends. The
        // second is built while the first is alive, because its figure is for an instance added
        // beside another.
        Instance one(w, ports, urids, 48000.0);
        const auto t3 = clock::now();
        first = seconds(t2, t3);
        Instance two(w, ports, urids, 48000.0);
        second = seconds(t3, clock::now());
    }
    dlclose(handle);
    // printFigures reads these four numbers with sscanf in this order, so both places have to
    // change together and nothing may be printed to stdout before them.
    std::printf("%.6f %.6f %.6f %.6f\n", seconds(t0, t1), seconds(t1, t2), first, second);
    return 0;
}

void printFigures(const fs::path& bundle, const std::string& pluginUri, double seconds, int repeats)
{
    std::printf("Velour LV2 figures (not pass/fail)\n");

    uintmax_t total = 0;
    std::string files;
    for (const auto& entry : fs::directory_iterator(bundle))
    {
        // The iterator does not enter subfolders, so the total covers the regular files directly
        // in the bundle folder.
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
    // popen hands the line to a shell, so paths and URI are quoted to keep spaces and special
    // characters intact.
    const std::string command = shellQuoted(selfPath().string()) + " --load-once --bundle "
                              + shellQuoted(bundle.string()) + " --uri " + shellQuoted(pluginUri);
    for (int i = 0; i < 7; ++i)
    {
        double load = 0.0, library = 0.0, first = 0.0, second = 0.0;
        // A child that fails puts its message on stderr, which is not captured, so four numbers
        // cannot be read. The return then skips the worst case as well.
        if (std::sscanf(capture(command).c_str(), "%lf %lf %lf %lf", &load, &library, &first, &second) != 4)
        {
            std::printf("load and instantiate: a run printed nothing readable\n");
            return;
        }
        loads.push_back(load);
        libraries.push_back(library);
        firsts.push_back(first);
        seconds2.push_back(second);
        // A cold start is made up of the world, the library and the first instance; the second
        // instance is reported on its own.
        totals.push_back(load + library + first);
    }
    // Each median is taken by itself, so the three parts need not add up to the median of the
    // totals.
    std::printf("load and instantiate, median of %zu fresh processes: %.1f ms (fastest %.1f, slowest %.1f) = "
                "world load %.1f ms + loading the library %.1f ms + first instance at 48 kHz %.1f ms; "
                "a second instance beside it %.1f ms\n",
                totals.size(), 1e3 * median(totals), 1e3 * *std::min_element(totals.begin(), totals.end()),
                1e3 * *std::max_element(totals.begin(), totals.end()), 1e3 * median(loads), 1e3 * median(libraries),
                1e3 * median(firsts), 1e3 * median(seconds2));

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
    // Steps of five semitones: 48, 53, 58 and so on up to 83.
    for (int k = 0; k < 8; ++k)
        keys[(size_t) k] = 48 + 5 * k;
    constexpr int velocity = 102;  // 0.8 of full scale, as velour-bench plays them
    // Rounded to whole blocks: 20 s gives 20 * 48000 / 512 = 1875 exactly, while 1 s gives 93.75
    // and so 94 blocks.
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
        char buffer[32];
        // %g keeps six significant digits, so the float 0.6f, about 0.60000002 as a double, is
        // passed on as 0.6.
        std::snprintf(buffer, sizeof buffer, "%g", v);
        return std::string(buffer);
    };
    // The length after rounding to blocks, so that both programs play the same time: the 94 blocks
    // for 1 s are about 1.00267 s.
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
        // New for each run, so no notes or tails are left from the one before. Building it lies
        // outside the timed stretch.
        Instance instance(w, ports, urids, rate);
        for (const auto& [id, value] : worst)
            instance.queuePatchSet(0, parameterUri(pluginUri, id), value);
        // Queued after the settings for the same frame, so the parameters are sent ahead of the
        // notes. No note-off follows, which keeps the notes held to the end.
        for (const int key : keys)
            instance.queueMidi(0, 0x90, (uint8_t) key, velocity);
        std::vector<double> blockSeconds;
        blockSeconds.reserve(blocks);
        volatile float sink = 0.0f;  // keeps the output observable
        for (uint32_t b = 0; b < blocks; ++b)
        {
            const auto start = std::chrono::steady_clock::now();
            // The time includes this host's own work in the block: writing the input sequence and
            // reading the output sequence.
            instance.run(kMaxBlock);
            blockSeconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            sink = sink + instance.audioOutput(0)[0];
        }
        double wall = 0.0;
        for (const double s : blockSeconds)
            wall += s;
        // Seconds of audio for each second of computing: 20 s of audio done in 0.5 s is 40x.
        hostFactors.push_back(audioSeconds / wall);
        // The budget is the playing time of one block, 1000 * 512 / 48000 = 10.667 ms; a block
        // that takes longer would come too late in real time. The percentile at 1.0 is the slowest
        // block.
        std::printf("  lilv host, run %d: realtime %.1fx; block median %.3f ms, p99 %.3f ms, max %.3f ms "
                    "(budget %.3f ms)\n",
                    r + 1, hostFactors.back(), 1e3 * median(blockSeconds), 1e3 * percentile(blockSeconds, 0.99),
                    1e3 * percentile(blockSeconds, 1.0), 1e3 * kMaxBlock / rate);
        std::fflush(stdout);

        // The comparison is optional: without the other program the loop goes on with the host's
        // figures, and the hint is printed in the first run only.
        if (!fs::exists(render))
        {
            if (r == 0)
                std::printf("  (no velour-render beside this program to compare with)\n");
            continue;
        }
        const std::string out = capture(shellQuoted(render.string()) + renderArgs + " 2>&1");
        std::string indented;
        // Indents the output line by line. A newline at the very end leaves pos at the size, so no
        // blank line is added; a last line without a newline is taken whole.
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
        // Only a run whose output holds this line adds a factor, so the median printed for
        // velour-render may rest on fewer than repeats values.
        const size_t at = out.find("realtime: ");
        if (at != std::string::npos && std::sscanf(out.c_str() + at, "realtime: %lfx", &factor) == 1)
            renderFactors.push_back(factor);
        std::fflush(stdout);
    }
    std::printf("median real-time factor over %d runs: lilv host %.1fx", repeats, median(hostFactors));
    if (!renderFactors.empty())
        std::printf(", velour-render %.1fx", median(renderFactors));
    std::printf("\nvelour-render arguments:%s\n", renderArgs.c_str());
}

int usage()
{
    std::fprintf(stderr,
                 "usage: velour-lv2-host --bundle DIR --uri URI [--bench [--seconds S] [--repeat N]]\n"
                 "  checks the LV2 bundle in DIR through lilv; with --bench prints figures instead\n");
    // 2 marks a wrong command line, apart from the 1 for failures.
    return 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    fs::path bundle;
    std::string pluginUri;
    bool bench = false, loadOnlyOnce = false;
    double seconds = 20.0;
    int repeats = 3;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        // An option at the end without its value matches none of these branches and falls through
        // to usage(). ++i steps over the value, so it is not read as an option of its own.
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
        else if (arg == "--load-once")
            loadOnlyOnce = true;
        else
            return usage();
    }
    // atof and atoi return 0 for text that is no number, and 0 lies outside both ranges. The
    // negated form refuses a NaN for seconds as well.
    if (bundle.empty() || pluginUri.empty() || !(seconds > 0.0 && seconds <= 600.0) || repeats < 1 || repeats > 20)
        return usage();
    if (!fs::is_directory(bundle) || !fs::exists(bundle / "manifest.ttl"))
    {
        std::fprintf(stderr, "[lv2] FAIL: no LV2 bundle (a folder with manifest.ttl) at %s\n", bundle.c_str());
        return 1;
    }

    try
    {
        // Tested first because this is the mode of the child processes printFigures starts: they
        // have to print their four numbers and nothing else on stdout.
        if (loadOnlyOnce)
            return loadOnce(bundle, pluginUri);
        if (bench)
        {
            printFigures(bundle, pluginUri, seconds, repeats);
            return 0;
        }

        // The World, the ports and the UridMap are declared here, outside the checks, so they
        // outlive the instances each check creates and a URI keeps its id from one check to the
        // next.
        World w(bundle, pluginUri);
        const auto ports = describePorts(w);
        checkDescription(w, bundle, pluginUri, ports);
        UridMap urids;
        for (const double rate : { 44100.0, 48000.0 })
            checkPlaying(w, ports, urids, pluginUri, rate);
        checkPresets(w, ports, urids, pluginUri);
    }
    catch (const std::exception& error)
    {
        // An exception ends the checks that had not run yet, but it is counted like a failed
        // check, so the exit code becomes 1 just below.
        fail("%s", error.what());
    }

    if (failures != 0)
    {
        std::fprintf(stderr, "[lv2] %d check(s) failed\n", failures);
        return 1;
    }
    note("PASS");
    return 0;
}
