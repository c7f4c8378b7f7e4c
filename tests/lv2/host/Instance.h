#pragma once
// One instance of the plug-in in this host: every port connected to a buffer
// of the host, fed one block at a time, with events for the next block queued
// with their frame; and the URID map the instances share.

#include "World.h"

#include <lv2/atom/forge.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <array>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lv2host
{

// The longest block this host runs.
constexpr int kMaxBlock = 512;

// urid:map and urid:unmap. The plug-in maps from its constructor and from the
// audio thread; the framework's message thread may map too, hence the lock.
class UridMap
{
public:
    UridMap();

    LV2_URID map(const char* uri);
    const char* unmap(LV2_URID id);

    LV2_URID_Map mapFeature {};
    LV2_URID_Unmap unmapFeature {};

private:
    std::mutex mutex;
    std::deque<std::string> uris;  // a deque keeps every c_str() where it is
    std::unordered_map<std::string, LV2_URID> ids;
};

class Instance
{
public:
    // What the plug-in wrote to its atom output in one block.
    struct Output
    {
        int midiEvents = 0;
        std::vector<std::pair<std::string, float>> patchSets;  // property URI, value
        bool validSequence = true;
    };

    // Instantiates and activates the plug-in at `rate`; throws Fatal when it
    // cannot be, or has other than two audio outputs.
    Instance(const World& w, const std::vector<PortInfo>& portsIn, UridMap& mapIn, double rateIn);
    ~Instance();

    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    const LV2_Feature* const* featureList() const { return features.data(); }
    LilvInstance* handle() const { return instance; }
    const float* audioOutput(size_t i) const { return audio[audioOuts[i]].data(); }

    void queueMidi(uint32_t frame, uint8_t status, uint8_t data1, uint8_t data2);
    void queuePatchSet(uint32_t frame, const std::string& propertyUri, float value);
    // A time:Position object, as a host sends one where its transport
    // changes: the timeline frame at `frame` and the speed (0: stopped).
    void queuePosition(uint32_t frame, int64_t timelineFrame, float speed);

    // Runs one block of n frames with the queued events (those at frames
    // beyond the block are the caller's mistake) and reads the atom output.
    Output run(uint32_t n);

private:
    struct Event
    {
        enum class Kind { midi, patchSet, position };
        uint32_t frame;
        Kind kind;
        std::array<uint8_t, 3> midi;
        LV2_URID property;
        float value;  // a patch:Set's value, a position's speed
        int64_t timelineFrame;
    };

    void writeInputSequence(uint32_t n);
    Output readOutputSequence() const;

    const std::vector<PortInfo>& ports;
    UridMap& urids;
    double rate;

    LV2_URID atomSequence = 0, atomChunk = 0, atomObject = 0, atomFloat = 0, atomUrid = 0, midiEvent = 0,
             patchSet = 0, patchProperty = 0, patchValue = 0, timePosition = 0, timeFrame = 0, timeSpeed = 0;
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
    int atomIn = -1, atomOut = -1;
    std::vector<Event> pending;
};

}  // namespace lv2host
