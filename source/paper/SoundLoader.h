#pragma once
// Loads the sound files a player drops on the sheet or chooses, one at a
// time on a thread of its own, and hands each result to the message thread.
// A minute of WAV is ready in about a tenth of a second here, but an MP3 or
// Ogg file decodes slower, a disk or network share can stall, and in a
// plug-in the message thread is the host's own window thread: none of that
// may freeze a host's windows. The thread runs only while there is a file to
// load, so an idle editor wakes nothing.

#include "plugin/SoundFile.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <mutex>

namespace paper
{

class SoundLoader final : private juce::Thread
{
public:
    // Called on the message thread with each finished load and the number
    // its request got from load(). It may run after the loader has gone, so
    // it must check that what it reaches is still there.
    using Done = std::function<void(int request, velour::SoundLoad load)>;

    explicit SoundLoader(Done done);
    // Waits for a load under way to finish (its result is dropped).
    ~SoundLoader() override;

    // Asks for `file` to be loaded; returns the request's number, counting
    // from 1. A request still waiting when a newer one comes is dropped, so
    // only the newest file of a quick succession is loaded after the current.
    int load(const juce::File& file);

private:
    void run() override;

    Done done;
    std::mutex lock;     // guards the three below
    juce::File waiting;  // the newest request not yet taken by the thread
    int waitingRequest = 0;
    bool working = false;  // the thread has taken a request and not yet looked for another
    int requests = 0;      // message thread only

    JUCE_DECLARE_NON_COPYABLE(SoundLoader)
};

}  // namespace paper
