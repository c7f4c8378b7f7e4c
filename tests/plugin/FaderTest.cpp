// paper::Fader on the processor's real parameters, driven by synthesised mouse
// events as a player's hand would.

#include "GuiTestSupport.h"

#include "paper/Fader.h"
#include "paper/Paper.h"

namespace velour::test
{
namespace
{

// Counts what a host would see of a parameter: value changes and gestures.
struct HostSpy : juce::AudioProcessorParameter::Listener
{
    explicit HostSpy(juce::AudioProcessorParameter& p) : parameter(p) { parameter.addListener(this); }
    ~HostSpy() override { parameter.removeListener(this); }
    void parameterValueChanged(int, float) override { ++changes; }
    void parameterGestureChanged(int, bool starting) override { ++(starting ? begun : ended); }

    juce::AudioProcessorParameter& parameter;
    int changes = 0, begun = 0, ended = 0;
};

class FaderTest : public PluginTest
{
protected:
    OndoProcessor processor;

    std::unique_ptr<paper::Fader> fader(const char* id)
    {
        auto f = std::make_unique<paper::Fader>(*processor.apvts.getParameter(id), id);
        f->setBounds(0, 0, 240, 32);
        return f;
    }
    float normalised(const char* id) { return processor.apvts.getParameter(id)->getValue(); }
    void setNormalised(const char* id, float v) { processor.apvts.getParameter(id)->setValueNotifyingHost(v); }

    void press(paper::Fader& f, float x) { f.mouseDown(mouseEvent(f, { x, 24.0f })); }
    void drag(paper::Fader& f, float fromX, float toX, bool shift = false)
    {
        auto mods = juce::ModifierKeys::leftButtonModifier | (shift ? juce::ModifierKeys::shiftModifier : 0);
        f.mouseDrag(mouseEvent(f, { toX, 24.0f }, juce::ModifierKeys(mods), { fromX, 24.0f }));
    }
    void release(paper::Fader& f, float fromX, float toX)
    {
        f.mouseUp(mouseEvent(f, { toX, 24.0f }, juce::ModifierKeys(), { fromX, 24.0f }));
    }
};

TEST_F(FaderTest, PressSelectsTheChoiceCellUnderTheMouse)
{
    const struct
    {
        const char* id;
        float x;
        int index;
    } cases[] = {
        { "window", 0.0f, 0 }, { "window", 79.0f, 0 }, { "window", 80.0f, 1 }, { "window", 239.0f, 2 },
        { "oct", 0.0f, 0 },    { "oct", 47.0f, 0 },    { "oct", 48.0f, 1 },    { "oct", 239.0f, 4 },
        { "oct", 300.0f, 4 },  // a press past the end (a captured mouse) clamps to the last cell
    };
    for (const auto& c : cases)
    {
        auto f = fader(c.id);
        setNormalised(c.id, 0.5f);
        press(*f, c.x);
        auto* choice = dynamic_cast<juce::AudioParameterChoice*>(processor.apvts.getParameter(c.id));
        EXPECT_EQ(choice->getIndex(), c.index) << c.id << " at x = " << c.x;
    }
}

TEST_F(FaderTest, ChoiceChangesOnceOnThePressAndIgnoresDragAndRelease)
{
    auto f = fader("window");
    HostSpy spy(*processor.apvts.getParameter("window"));
    press(*f, 200.0f);  // PERC
    drag(*f, 200.0f, 10.0f);
    drag(*f, 200.0f, 120.0f);
    release(*f, 200.0f, 120.0f);
    f->mouseDoubleClick(mouseEvent(*f, { 200.0f, 24.0f }, juce::ModifierKeys::leftButtonModifier, {}, 2));
    EXPECT_EQ(dynamic_cast<juce::AudioParameterChoice*>(&spy.parameter)->getIndex(), 2);
    EXPECT_EQ(spy.changes, 1);
    EXPECT_EQ(spy.begun, 1);
    EXPECT_EQ(spy.ended, 1);
}

TEST_F(FaderTest, DragIsAlwaysDragStartPlusOffsetClamped)
{
    auto f = fader("pos");  // linear 0 ... 1, default 0.3
    HostSpy spy(*processor.apvts.getParameter("pos"));
    const float start = normalised("pos");
    ASSERT_NEAR(start, 0.3f, 1e-6f);

    press(*f, 100.0f);
    EXPECT_FLOAT_EQ(normalised("pos"), start) << "a press alone does not move the value";
    EXPECT_EQ(spy.begun, 1);

    const struct
    {
        float toX;
        bool shift;
        float expected;
    } steps[] = {
        { 124.0f, false, start + 0.1f },           // 24 px of 240
        { 400.0f, false, 1.0f },                   // past the right end: clamped
        { 280.0f, false, 1.0f },                   // still beyond the clamp point (100 + 168)
        { 250.0f, false, start + 150.0f / 240.0f },  // back from the clamped end once past it
        { 250.0f, true, start + 150.0f / 240.0f * 0.15f },  // Shift mid-drag: the whole offset slows
        { 0.0f, true, start - 100.0f / 240.0f * 0.15f },
        { 0.0f, false, 0.0f },                     // Shift let go: the full offset, clamped at 0
        { -500.0f, true, 0.0f },
    };
    for (const auto& s : steps)
    {
        drag(*f, 100.0f, s.toX, s.shift);
        EXPECT_NEAR(normalised("pos"), s.expected, 1e-6f) << "to x = " << s.toX << (s.shift ? " with Shift" : "");
    }
    release(*f, 100.0f, -500.0f);
    EXPECT_EQ(spy.begun, 1);
    EXPECT_EQ(spy.ended, 1);
    EXPECT_EQ(spy.changes, 8);  // every drag event sends its value, clamped or not
}

TEST_F(FaderTest, DoubleClickReturnsAContinuousFaderToItsDefault)
{
    auto f = fader("cutoff");
    auto& parameter = *processor.apvts.getParameter("cutoff");
    setNormalised("cutoff", 0.1f);
    HostSpy spy(parameter);
    // A real double-click: press, release, press, release, then the double-click.
    for (int i = 0; i < 2; ++i)
    {
        press(*f, 50.0f);
        release(*f, 50.0f, 50.0f);
    }
    f->mouseDoubleClick(mouseEvent(*f, { 50.0f, 24.0f }, juce::ModifierKeys::leftButtonModifier, {}, 2));
    EXPECT_FLOAT_EQ(parameter.getValue(), parameter.getDefaultValue());
    EXPECT_NEAR(processor.apvts.getRawParameterValue("cutoff")->load(), 9000.0f, 0.5f);
    EXPECT_EQ(spy.begun, 3);
    EXPECT_EQ(spy.ended, 3);
}

// The bar's ink along the track (y = 24) of a fader painted on its own.
// The lines are anti-aliased across rows 23 and 24, so the darkest of the
// rows around the track tells what is drawn at x.
struct TrackInk
{
    juce::Image image;
    float darkest(int x) const
    {
        float lowest = 1.0f;
        for (int y = 22; y <= 25; ++y)
            lowest = std::min(lowest, image.getPixelAt(x, y).getBrightness());
        return lowest;
    }
    bool inkAt(int x) const { return darkest(x) < 0.45f; }
    bool faintAt(int x) const { return darkest(x) > 0.6f && darkest(x) < paper::sheet.getBrightness() - 0.02f; }
};

TrackInk paintFader(paper::Fader& f)
{
    juce::Image image(juce::Image::ARGB, 240, 32, true, juce::SoftwareImageType());
    juce::Graphics g(image);
    g.fillAll(paper::sheet);
    f.paintEntireComponent(g, true);
    return { image };
}

TEST_F(FaderTest, BipolarBarsGrowFromTheirZeroPoint)
{
    // scan -1 ... 1: zero in the middle (x = 120).
    auto scan = fader("scan");
    auto& scanParameter = *processor.apvts.getParameter("scan");
    scanParameter.setValueNotifyingHost(scanParameter.convertTo0to1(0.5f));  // bar 120 ... 180
    auto up = paintFader(*scan);
    savePng(up.image, "fader-scan-half.png");
    EXPECT_TRUE(up.inkAt(130) && up.inkAt(170));
    EXPECT_TRUE(up.faintAt(60) && up.faintAt(110) && up.faintAt(200));

    scanParameter.setValueNotifyingHost(scanParameter.convertTo0to1(-0.5f));  // bar 60 ... 120
    auto down = paintFader(*scan);
    EXPECT_TRUE(down.inkAt(70) && down.inkAt(110));
    EXPECT_TRUE(down.faintAt(130) && down.faintAt(30));

    scanParameter.setValueNotifyingHost(scanParameter.convertTo0to1(0.0f));  // only the tick
    auto zero = paintFader(*scan);
    EXPECT_TRUE(zero.inkAt(120));
    EXPECT_TRUE(zero.faintAt(110) && zero.faintAt(130));

    // volume -30 ... +12 dB: zero at 30/42 of the width (x = 171.4); the
    // default -6 dB sits at 24/42 (x = 137.1).
    auto volume = fader("volume");
    auto vol = paintFader(*volume);
    EXPECT_TRUE(vol.inkAt(145) && vol.inkAt(165));
    EXPECT_TRUE(vol.faintAt(100) && vol.faintAt(180));

    // A unipolar fader grows from the left end: pos at 0.3 gives 0 ... 72.
    auto pos = fader("pos");
    auto p = paintFader(*pos);
    EXPECT_TRUE(p.inkAt(5) && p.inkAt(60));
    EXPECT_TRUE(p.faintAt(90) && p.faintAt(200));
}

TEST_F(FaderTest, ChoiceFaceShowsEveryChoiceInItsCell)
{
    auto f = fader("window");
    setNormalised("window", 1.0f);  // PERC
    auto painted = paintFader(*f);
    savePng(painted.image, "fader-window-perc.png");
    // The current choice's text is in ink, the other two cells hold grey
    // text (rows 17 ... 29: the text band above the underline).
    auto darkest = [&](int x0, int x1) {
        float lowest = 1.0f;
        for (int y = 17; y < 30; ++y)
            for (int x = x0; x < x1; ++x)
                lowest = std::min(lowest, painted.image.getPixelAt(x, y).getBrightness());
        return lowest;
    };
    const float current = darkest(160, 240);
    for (auto cell : { 0, 80 })
    {
        const float other = darkest(cell, cell + 80);
        EXPECT_LT(current, other - 0.1f) << "cell at " << cell;
        EXPECT_LT(other, 0.85f) << "cell at " << cell << " has no text";
    }
}

}  // namespace
}  // namespace velour::test
