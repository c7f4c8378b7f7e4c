#include "paper/SoundLoader.h"

namespace paper
{

SoundLoader::SoundLoader(Done whenDone) : juce::Thread("Velour sound loader"), done(std::move(whenDone)) {}

SoundLoader::~SoundLoader()
{
    // A load cannot be cut short; a minute of any format takes well under a
    // second, so this waits for it rather than leaving a thread behind in a
    // plug-in that is about to be unloaded.
    stopThread(-1);
}

int SoundLoader::load(const juce::File& file)
{
    bool start = false;
    int request = 0;
    {
        const std::lock_guard<std::mutex> guard(lock);
        request = ++requests;
        waiting = file;
        waitingRequest = request;
        start = !working;
        working = true;
    }
    if (start)
    {
        // The thread may still be on its way out after finding nothing to do.
        waitForThreadToExit(-1);
        startThread();
    }
    return request;
}

void SoundLoader::run()
{
    while (!threadShouldExit())
    {
        juce::File file;
        int request = 0;
        {
            const std::lock_guard<std::mutex> guard(lock);
            if (waitingRequest == 0)
            {
                working = false;
                return;
            }
            file = waiting;
            request = waitingRequest;
            waitingRequest = 0;
        }
        auto result = velour::loadSoundFile(file);
        if (threadShouldExit())
            return;
        juce::MessageManager::callAsync(
            [whenDone = done, request, result = std::move(result)]() mutable { whenDone(request, std::move(result)); });
    }
}

}  // namespace paper
