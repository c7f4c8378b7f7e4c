// Figures, never pass/fail: how long the paper sheet takes to paint with the
// software renderer, at 100 % and 200 % window size, idle and while eight
// notes play: a full repaint (a window uncovered or resized), and the frame a
// tick paints (only what moved), with the share of the sheet it covered.
//
// Usage: velour-paint-bench [FRAMES]

#include "IncrementalScreen.h"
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

struct Figures
{
    std::vector<double> ms;
    double covered = 0.0;  // summed share of the sheet painted

    void print(const char* what, float scale, bool playing, const juce::Image& image) const
    {
        const auto [fewest, most] = std::minmax_element(ms.begin(), ms.end());
        std::printf("%4.0f %%  %-12s %-11s median %6.2f ms   min %6.2f ms   max %6.2f ms   %5.1f %% of the sheet"
                    "   (%d frames of %d x %d)\n",
                    scale * 100.0f, playing ? "eight notes" : "idle", what, velour::median(ms), *fewest, *most,
                    100.0 * covered / (double) ms.size(), (int) ms.size(), image.getWidth(),
                    image.getHeight());
    }
};

double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void measure(int frames, float scale, bool playing)
{
    OndoProcessor processor;
    processor.prepareToPlay(48000.0, kBlock);
    std::unique_ptr<paper::PaperEditor> editor(dynamic_cast<paper::PaperEditor*>(processor.createEditor()));
    editor->setVisible(true);
    editor->setSize((int) (1200 * scale), (int) (840 * scale));
    velour::test::IncrementalScreen screen(*editor);
    screen.present();

    juce::MidiBuffer pending;
    if (playing)
        for (int note : { 48, 52, 55, 59, 60, 64, 67, 71 })
            pending.addEvent(juce::MidiMessage::noteOn(1, note, (juce::uint8) 100), 0);
    // Half a second of sound first, so the grains and the histogram are up.
    for (int i = 0; i < 15; ++i)
    {
        runAudio(processor, pending);
        editor->timerCallback();
        screen.present();
    }

    const double sheetPixels = (double) screen.image.getWidth() * (double) screen.image.getHeight();
    juce::Image image(juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true, juce::SoftwareImageType());
    Figures full, tick;
    for (int i = 0; i < frames; ++i)
    {
        runAudio(processor, pending);

        // A tick and what it asked for, as the window's peer paints it.
        auto start = std::chrono::steady_clock::now();
        editor->timerCallback();
        const auto painted = screen.present();
        tick.ms.push_back(since(start));
        double area = 0.0;
        for (const auto& r : painted)
            area += (double) r.getWidth() * (double) r.getHeight();
        tick.covered += area / sheetPixels;

        // The whole sheet, as an uncovered or resized window paints it.
        juce::Graphics g(image);
        start = std::chrono::steady_clock::now();
        editor->paintEntireComponent(g, true);
        full.ms.push_back(since(start));
        full.covered += 1.0;
    }
    full.print("full", scale, playing, image);
    tick.print("tick", scale, playing, image);
}

}  // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    juce::ScopedJuceInitialiser_GUI juce;
    std::printf("The sheet painted with the software renderer, one core: a full repaint, and a tick\n"
                "(the tick's own work and the regions it asked for)\n");
    for (float scale : { 1.0f, 2.0f })
        for (bool playing : { false, true })
            measure(frames, scale, playing);
    return 0;
}
