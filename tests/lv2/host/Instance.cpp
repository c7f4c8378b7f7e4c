// One plug-in instance in this host: features, options, port buffers, and
// the atom sequences in and out of each block.

#include "Instance.h"

#include "Report.h"

#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/midi/midi.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/time/time.h>

#include <algorithm>
#include <cmath>

namespace lv2host
{

// The C callbacks get only a handle, which is this object's address, and the lambdas capture
// nothing so that they convert to plain function pointers. The map must therefore stay where it
// was built for as long as a plug-in holds these features.
UridMap::UridMap()
{
    mapFeature.handle = this;
    mapFeature.map = [](LV2_URID_Map_Handle handle, const char* uri) {
        return static_cast<UridMap*>(handle)->map(uri);
    };
    unmapFeature.handle = this;
    unmapFeature.unmap = [](LV2_URID_Unmap_Handle handle, LV2_URID urid) {
        return static_cast<UridMap*>(handle)->unmap(urid);
    };
}

// The same URI gives the same number each time. A new one is appended and its number is the new
// length, so the first URI gets 1. The lock lets the plug-in's own threads call this while the
// host does.
LV2_URID UridMap::map(const char* uri)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = ids.find(uri);
    if (it != ids.end())
        return it->second;
    uris.emplace_back(uri);
    const auto id = (LV2_URID) uris.size();  // 0 is never a valid URID
    ids.emplace(uris.back(), id);
    return id;
}

// Undoes the offset of map(): id 1 is at index 0. Zero and numbers not yet given out return null,
// which readOutputSequence() allows for.
const char* UridMap::unmap(LV2_URID id)
{
    std::lock_guard<std::mutex> lock(mutex);
    return id >= 1 && id <= uris.size() ? uris[id - 1].c_str() : nullptr;
}

// The order matters: options and features must be complete before instantiation, buffers connected
// before activation. The plug-in is given pointers to members of this object, so an Instance must
// not be moved or copied once built.
Instance::Instance(const World& w, const std::vector<PortInfo>& portsIn, UridMap& mapIn, double rateIn)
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
    timePosition = urids.map(LV2_TIME__Position);
    timeFrame = urids.map(LV2_TIME__frame);
    timeSpeed = urids.map(LV2_TIME__speed);

    // Every atom port gets at least what it asks for, in 64-bit words so
    // that each atom starts 8-byte aligned; sequenceSize tells the
    // plug-in the smallest of them.
    atomBytes.assign(ports.size(), 0);
    for (const auto& port : ports)
        if (port.kind == PortInfo::Kind::atom)
        {
            // Rounds up to a multiple of 8: a port asking for 10001 bytes gets 10008, and one
            // asking for 100 gets 8192.
            atomBytes[port.index] = (std::max<size_t>(port.minimumSize, 8192) + 7) / 8 * 8;
            // Zero means no atom port has been seen yet, so the first one sets the size and later
            // ones can only lower it. Ports of 10008 and 8192 bytes give 8192.
            sequenceSize = sequenceSize == 0 ? (int32_t) atomBytes[port.index]
                                             : std::min(sequenceSize, (int32_t) atomBytes[port.index]);
        }

    // The block lengths this host will use: anything from 1 to kMaxBlock.
    const LV2_URID atomInt = urids.map(LV2_ATOM__Int);
    // Each entry holds a pointer to a member, not a value, so the sample rate may be set after the
    // list is built but must be there before instantiation. The entry of zeros ends the list.
    options = {
        { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), atomInt, &maxBlock },
        { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), atomInt, &minBlock },
        { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t), atomInt, &maxBlock },
        { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__sequenceSize), sizeof(int32_t), atomInt, &sequenceSize },
        { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_PARAMETERS__sampleRate), sizeof(float), atomFloat, &sampleRateOption },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
    };
    sampleRateOption = (float) rate;

    mapFeature = { LV2_URID__map, &urids.mapFeature };
    unmapFeature = { LV2_URID__unmap, &urids.unmapFeature };
    optionsFeature = { LV2_OPTIONS__options, options.data() };
    // This feature has no data: its presence is the promise that blocks stay within the lengths in
    // the options. run() keeps it by refusing other lengths.
    boundedFeature = { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    features = { &mapFeature, &unmapFeature, &optionsFeature, &boundedFeature, nullptr };

    // The forge takes its atom type numbers from the same map the plug-in uses, so both sides
    // agree on the types in the sequences.
    lv2_atom_forge_init(&forge, &urids.mapFeature);

    instance = lilv_plugin_instantiate(w.plugin, rate, features.data());
    if (instance == nullptr)
        throw Fatal("lilv_plugin_instantiate failed at " + std::to_string(rate) + " Hz");

    // The three outer vectors get their full size before any port is connected. Resizing them
    // later would move the elements the plug-in points to.
    controls.assign(ports.size(), 0.0f);
    audio.resize(ports.size());
    atoms.resize(ports.size());
    for (const auto& port : ports)
    {
        void* data = nullptr;
        switch (port.kind)
        {
            case PortInfo::Kind::audio:
                // Long enough for the longest block, so ports are connected once and shorter
                // blocks use the front of the buffer.
                audio[port.index].assign(kMaxBlock, 0.0f);
                data = audio[port.index].data();
                if (!port.input)
                    audioOuts.push_back(port.index);
                break;
            case PortInfo::Kind::control:
                // A NaN default, standing for no default given, would otherwise be fed to the
                // plug-in as the control's value.
                controls[port.index] = std::isnan(port.defaultValue) ? 0.0f : port.defaultValue;
                data = &controls[port.index];
                break;
            case PortInfo::Kind::atom:
            {
                // One element is 8 bytes, so 8192 bytes make 1024 elements. The port's index is
                // then kept as the one for events in its direction.
                atoms[port.index].assign(atomBytes[port.index] / 8, 0);
                data = atoms[port.index].data();
                (port.input ? atomIn : atomOut) = (int) port.index;
                break;
            }
            case PortInfo::Kind::other:
                break;
        }
        lilv_instance_connect_port(instance, port.index, data);
    }
    // A constructor that throws doesn't get its destructor run, so the plug-in must be freed here
    // by hand. It isn't active yet and needs no deactivation.
    if (audioOuts.size() != 2)
    {
        lilv_instance_free(instance);
        throw Fatal("the plug-in has " + std::to_string(audioOuts.size()) + " audio outputs; this host plays stereo");
    }
    lilv_instance_activate(instance);
}

// Runs before the members are destroyed, so the buffers, options and features the plug-in points
// to still exist while it shuts down.
Instance::~Instance()
{
    lilv_instance_deactivate(instance);
    lilv_instance_free(instance);
}

// Events wait here until the next run(). The frame counts from the start of that block and is
// checked only there, when the block's length is known.
void Instance::queueMidi(uint32_t frame, uint8_t status, uint8_t data1, uint8_t data2)
{
    pending.push_back({ frame, Event::Kind::midi, { status, data1, data2 }, 0, 0.0f, 0 });
}

void Instance::queuePatchSet(uint32_t frame, const std::string& propertyUri, float value)
{
    pending.push_back({ frame, Event::Kind::patchSet, {}, urids.map(propertyUri.c_str()), value, 0 });
}

// The speed travels in the event's value field, which a patch:Set uses for the parameter's value.
// In time:Position, 0 is stopped and 1 is normal speed.
void Instance::queuePosition(uint32_t frame, int64_t timelineFrame, float speed)
{
    pending.push_back({ frame, Event::Kind::position, {}, 0, speed, timelineFrame });
}

Instance::Output Instance::run(uint32_t n)
{
    if (n == 0 || n > (uint32_t) kMaxBlock)
        throw Fatal("block of " + std::to_string(n) + " frames");
    writeInputSequence(n);
    if (atomOut >= 0)
    {
        // The plug-in learns the space it may write from the atom's size.
        auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(atoms[(size_t) atomOut].data());
        // Set again before every block, because the plug-in's output replaced both fields in the
        // last one. The size leaves out the atom's own header: 8192 bytes of buffer are announced
        // as 8184.
        seq->atom.type = atomChunk;
        seq->atom.size = (uint32_t) (atoms[(size_t) atomOut].size() * 8 - sizeof(LV2_Atom));
    }
    lilv_instance_run(instance, n);
    return readOutputSequence();
}

void Instance::writeInputSequence(uint32_t n)
{
    // A sequence must be in time order, but events may be queued in any order. The stable sort
    // keeps those on one frame as queued, so a note-off queued before a note-on stays before it.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Event& a, const Event& b) { return a.frame < b.frame; });
    if (atomIn < 0)
    {
        pending.clear();
        return;
    }
    auto& buffer = atoms[(size_t) atomIn];
    // Starts the forge at the front of the buffer again, so each block's sequence overwrites the
    // last one. With no events the plug-in still gets a valid, empty sequence.
    lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(buffer.data()), buffer.size() * 8);
    LV2_Atom_Forge_Frame sequenceFrame;
    bool ok = lv2_atom_forge_sequence_head(&forge, &sequenceFrame, 0) != 0;
    for (const auto& event : pending)
    {
        // A block of 64 frames takes events at 0 to 63. A later one is an error and isn't carried
        // over to the next block.
        if (event.frame >= n)
            throw Fatal("event at frame " + std::to_string(event.frame) + " in a block of " + std::to_string(n));
        ok = ok && lv2_atom_forge_frame_time(&forge, event.frame) != 0;
        if (event.kind == Event::Kind::position)
        {
            LV2_Atom_Forge_Frame objectFrame;
            // Forge calls return 0 when the buffer is full. From then on ok stays false and skips
            // the remaining writes, and the object is popped only if it was written whole.
            ok = ok && lv2_atom_forge_object(&forge, &objectFrame, 0, timePosition) != 0;
            ok = ok && lv2_atom_forge_key(&forge, timeFrame) != 0;
            // The frame goes out as a 64-bit long and the speed as a float, each straight after
            // its key.
            ok = ok && lv2_atom_forge_long(&forge, event.timelineFrame) != 0;
            ok = ok && lv2_atom_forge_key(&forge, timeSpeed) != 0;
            ok = ok && lv2_atom_forge_float(&forge, event.value) != 0;
            if (ok)
                lv2_atom_forge_pop(&forge, &objectFrame);
        }
        else if (event.kind == Event::Kind::patchSet)
        {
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
            // The atom's size is 3, but the write pads the body to 8 bytes. With time stamp and
            // header a note takes 24 bytes, so 340 fit in 8192 after the sequence's 16.
            ok = ok && lv2_atom_forge_write(&forge, event.midi.data(), 3) != 0;
        }
    }
    if (!ok)
        throw Fatal("the events of one block do not fit the input port's buffer");
    lv2_atom_forge_pop(&forge, &sequenceFrame);
    // Cleared only after the whole sequence is written, so that each event is sent once.
    pending.clear();
}

Instance::Output Instance::readOutputSequence() const
{
    Output out;
    if (atomOut < 0)
        return out;
    const auto& buffer = atoms[(size_t) atomOut];
    const auto* seq = reinterpret_cast<const LV2_Atom_Sequence*>(buffer.data());
    // The type is still the chunk set in run() if the plug-in wrote no sequence. The size is
    // tested before the walk below, which trusts it and could otherwise read past the buffer.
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
            const LV2_Atom* property = nullptr;
            const LV2_Atom* value = nullptr;
            // Finds the two values whatever their order in the object, and leaves a pointer null
            // if its key is absent. The final 0 ends the list of keys.
            lv2_atom_object_get(object, patchProperty, &property, patchValue, &value, 0);
            // The types are tested before the casts below, so a patch:Set with a value other than
            // a float is left out of the result.
            if (property != nullptr && property->type == atomUrid && value != nullptr && value->type == atomFloat)
            {
                const char* uri = urids.unmap(reinterpret_cast<const LV2_Atom_URID*>(property)->body);
                // Kept in the order sent, repeats included. A property number the map never gave
                // out is recorded as "?" and not dropped.
                out.patchSets.emplace_back(uri != nullptr ? uri : "?",
                                           reinterpret_cast<const LV2_Atom_Float*>(value)->body);
            }
        }
    }
    return out;
}

}  // namespace lv2host
