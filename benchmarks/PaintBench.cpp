// Figures, never pass/fail: how long one full repaint of the paper sheet takes
// with the software renderer, at 100 % and 200 % window size, idle and while
// eight notes play. The sheet repaints in full 30 times a second.
//
// Usage: velour-paint-bench [FRAMES]

#include "plugin/OndoProcessor.h"
#include "paper/PaperEditor.h"

#include "Figures.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace
{

constexpr int kBlock = 512;

// Runs the audio for one 30-Hz frame (1600 samples at 48 kHz), so the values
// the sheet reads move as they would in the app.
void runAudio(OndoProcessor& processor, juce::MidiBuffer& pending)
{
    juce::AudioBuffer<float> buffer(2, kBlock);
    for (int done = 0; done < 1600; done += kBlock)
    {
        processor.processBlock(buffer, pending);
        pending.clear();
    }
}

void measure(int frames, float scale, bool playing)
{
    OndoProcessor processor;
    processor.prepareToPlay(48000.0, kBlock);
    std::unique_ptr<paper::PaperEditor> editor(dynamic_cast<paper::PaperEditor*>(processor.createEditor()));
    editor->setVisible(true);
    editor->setSize((int) (1200 * scale), (int) (840 * scale));

    juce::MidiBuffer pending;
    if (playing)
        for (int note : { 48, 52, 55, 59, 60, 64, 67, 71 })
            pending.addEvent(juce::MidiMessage::noteOn(1, note, (juce::uint8) 100), 0);
    // Half a second of sound first, so the grains and the histogram are up.
    for (int i = 0; i < 15; ++i)
    {
        runAudio(processor, pending);
        editor->timerCallback();
    }

    juce::Image image(juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true, juce::SoftwareImageType());
    std::vector<double> times;
    for (int i = 0; i < frames; ++i)
    {
        runAudio(processor, pending);
        editor->timerCallback();
        juce::Graphics g(image);
        const auto start = std::chrono::steady_clock::now();
        editor->paintEntireComponent(g, true);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("%4.0f %%  %-14s median %6.2f ms   min %6.2f ms   max %6.2f ms   (%d frames of %d x %d)\n",
                scale * 100.0f, playing ? "eight notes" : "idle", velour::median(times),
                *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()),
                frames, image.getWidth(), image.getHeight());
}

}  // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    juce::ScopedJuceInitialiser_GUI juce;
    std::printf("Full repaint of the sheet, software renderer, one core\n");
    for (float scale : { 1.0f, 2.0f })
        for (bool playing : { false, true })
            measure(frames, scale, playing);
    return 0;
}
