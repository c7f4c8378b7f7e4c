#pragma once
// A window's screen without a window or a display: the content sits in a
// holder whose repaint requests are recorded instead of being sent to a
// display, and present() paints just those regions into a kept image, as a
// window's peer does (cleared first, then the content painted once, clipped
// to the region list). Used by the editor's tests and velour-paint-bench.

#include <juce_gui_basics/juce_gui_basics.h>

namespace velour::test
{

class IncrementalScreen
{
public:
    explicit IncrementalScreen(juce::Component& contentToShow) : content(contentToShow)
    {
        holder.setSize(content.getWidth(), content.getHeight());
        holder.addAndMakeVisible(content);
        holder.setVisible(true);
        recorder = new Recorder;
        holder.setCachedComponentImage(recorder);  // the holder owns it
        image = juce::Image(juce::Image::ARGB, content.getWidth(), content.getHeight(), true,
                            juce::SoftwareImageType());
        recorder->asked.add(image.getBounds());
    }

    ~IncrementalScreen()
    {
        holder.setCachedComponentImage(nullptr);
        holder.removeChildComponent(&content);
    }

    // Paints the regions asked for since the last call, each cleared to
    // transparent first so that a pixel nobody paints shows; returns them.
    juce::RectangleList<int> present()
    {
        auto regions = recorder->asked;
        recorder->asked.clear();
        regions.clipTo(image.getBounds());
        regions.consolidate();
        if (regions.isEmpty())
            return regions;
        for (const auto& r : regions)
            image.clear(r);
        juce::LowLevelGraphicsSoftwareRenderer context(image, {}, regions);
        juce::Graphics g(context);
        content.paintEntireComponent(g, true);
        return regions;
    }

    // What was asked for since the last present(), not yet painted.
    const juce::RectangleList<int>& pending() const { return recorder->asked; }

    juce::Image image;

private:
    struct Recorder final : juce::CachedComponentImage
    {
        juce::RectangleList<int> asked;
        void paint(juce::Graphics&) override {}
        bool invalidateAll() override
        {
            asked.add({ 0, 0, 1 << 16, 1 << 16 });
            return false;
        }
        bool invalidate(const juce::Rectangle<int>& area) override
        {
            asked.add(area);
            return false;
        }
        void releaseResources() override {}
    };

    juce::Component& content;
    juce::Component holder;
    Recorder* recorder = nullptr;
};

}  // namespace velour::test
