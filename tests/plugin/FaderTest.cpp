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

//==============================================================================
// The wheel and the typed value.

namespace velour::test
{
namespace
{

juce::MouseWheelDetails notch(float delta, bool smooth = false)
{
    juce::MouseWheelDetails wheel {};
    wheel.deltaY = delta;
    wheel.isSmooth = smooth;
    return wheel;
}

constexpr float kNotch = 50.0f / 256.0f;  // one notch of a Linux mouse wheel

// A key typed into a text field; the field answers Return and Escape with a
// message to itself, delivered here.
void typeKey(juce::TextEditor& field, int key)
{
    field.keyPressed(juce::KeyPress(key));
    juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
}

TEST_F(FaderTest, AWheelNotchIsASmallStepAndShiftAFinerOne)
{
    const struct
    {
        const char* id;
        float start;  // normalised
        float delta;
        bool shift, smooth;
        float expected;  // normalised
    } cases[] = {
        { "pos", 0.3f, kNotch, false, false, 0.32f },
        { "pos", 0.3f, -kNotch, false, false, 0.28f },
        { "pos", 0.3f, 2.0f, false, false, 0.32f },              // a coarse wheel is still one notch
        { "pos", 0.3f, kNotch, true, false, 0.303f },            // Shift: 15 % of a step
        { "pos", 0.3f, kNotch / 2.0f, false, true, 0.31f },      // a smooth wheel's half notch
        { "pos", 0.99f, kNotch, false, false, 1.0f },            // held at the end
        { "cutoff", 0.0f, -kNotch, false, false, 0.0f },
        { "volume", 0.5f, kNotch, false, false, 0.52f },
    };
    for (const auto& c : cases)
    {
        auto f = fader(c.id);
        setNormalised(c.id, c.start);
        const auto mods = c.shift ? juce::ModifierKeys(juce::ModifierKeys::shiftModifier) : juce::ModifierKeys();
        f->mouseWheelMove(mouseEvent(*f, { 120.0f, 24.0f }, mods), notch(c.delta, c.smooth));
        EXPECT_NEAR(normalised(c.id), c.expected, 1e-5f) << c.id << " from " << c.start << " by " << c.delta;
    }
}

TEST_F(FaderTest, AWheelNotchMovesAChoiceOneCellAndAStepOfASteppedParameter)
{
    auto window = fader("window");
    auto* choice = dynamic_cast<juce::AudioParameterChoice*>(processor.apvts.getParameter("window"));
    const juce::MouseEvent at = mouseEvent(*window, { 120.0f, 24.0f }, {});
    for (int expected : { 1, 2, 2 })  // up to PERC, and no further
    {
        window->mouseWheelMove(at, notch(kNotch));
        EXPECT_EQ(choice->getIndex(), expected);
    }
    window->mouseWheelMove(at, notch(-kNotch * 0.6f, true));
    EXPECT_EQ(choice->getIndex(), 2) << "less than a notch of a smooth wheel: no cell yet";
    window->mouseWheelMove(at, notch(-kNotch * 0.6f, true));
    EXPECT_EQ(choice->getIndex(), 1) << "a notch's worth: one cell";

    // Random pitch counts whole semitones: 2 % of 12 st would round back.
    auto pscat = fader("pscat");
    setRealValue(processor, "pscat", 5.0f);
    pscat->mouseWheelMove(mouseEvent(*pscat, { 120.0f, 24.0f }, {}), notch(kNotch));
    EXPECT_EQ(realValue(processor, "pscat"), 6.0f);
    pscat->mouseWheelMove(mouseEvent(*pscat, { 120.0f, 24.0f }, juce::ModifierKeys::shiftModifier), notch(-kNotch));
    EXPECT_EQ(realValue(processor, "pscat"), 5.0f);
}

TEST_F(FaderTest, ARunOfWheelEventsIsOneHostGesture)
{
    auto f = fader("cutoff");
    HostSpy spy(*processor.apvts.getParameter("cutoff"));
    const auto at = mouseEvent(*f, { 120.0f, 24.0f }, {});
    for (int i = 0; i < 3; ++i)
        f->mouseWheelMove(at, notch(kNotch));
    EXPECT_EQ(spy.begun, 1);
    EXPECT_EQ(spy.changes, 3);
    EXPECT_EQ(spy.ended, 0) << "the gesture stays open while the wheel turns";

    juce::MessageManager::getInstance()->runDispatchLoopUntil(paper::Fader::kWheelGestureMs + 250);
    EXPECT_EQ(spy.ended, 1) << "and closes once it rests";

    // A second run is a second gesture; a press ends it at once, and the
    // drag that follows has its own.
    f->mouseWheelMove(at, notch(-kNotch));
    EXPECT_EQ(spy.begun, 2);
    press(*f, 100.0f);
    EXPECT_EQ(spy.ended, 2);
    EXPECT_EQ(spy.begun, 3);
    release(*f, 100.0f, 100.0f);
    EXPECT_EQ(spy.ended, 3);
    juce::MessageManager::getInstance()->runDispatchLoopUntil(paper::Fader::kWheelGestureMs + 250);
    EXPECT_EQ(spy.ended, 3) << "nothing left open to close";
}

TEST_F(FaderTest, TypedValuesAreReadAsTheHostReadsThem)
{
    const struct
    {
        const char* id;
        const char* typed;
        float expected;  // real value, or NaN: unchanged
    } cases[] = {
        { "aa", "80 ms", 0.08f },         { "cutoff", "2.5 kHz", 2500.0f }, { "volume", "-6 dB", -6.0f },
        { "volume", "+3", 3.0f },         { "pos", "75 %", 0.75f },         { "fine", "-12 ct", -12.0f },
        { "pscat", "7 st", 7.0f },        { "ar", "2.5 s", 2.5f },          { "cutoff", "90 kHz", 20000.0f },
        { "volume", "loud", NAN },        { "cutoff", "", NAN },            { "aa", "80 Hz", NAN },
        { "pos", "nan", NAN },            { "cutoff", "12abc", NAN },
    };
    for (const auto& c : cases)
    {
        auto f = fader(c.id);
        auto& parameter = *processor.apvts.getParameter(c.id);
        parameter.setValueNotifyingHost(parameter.getDefaultValue());
        const float before = realValue(processor, c.id);
        HostSpy spy(parameter);

        f->mouseDown(mouseEvent(*f, { 120.0f, 24.0f }, juce::ModifierKeys::rightButtonModifier));
        auto* field = f->valueField();
        ASSERT_NE(field, nullptr) << c.id;
        EXPECT_EQ(field->getText(), parameter.getCurrentValueAsText()) << "the field opens on the value as shown";
        field->setText(c.typed);
        typeKey(*field, juce::KeyPress::returnKey);
        EXPECT_EQ(f->valueField(), nullptr) << "Return closes it";

        const bool readable = !std::isnan(c.expected);
        EXPECT_NEAR(realValue(processor, c.id), readable ? c.expected : before, 1e-3f) << c.id << " '" << c.typed << "'";
        EXPECT_EQ(spy.begun, readable ? 1 : 0) << c.id << " '" << c.typed << "'";
        EXPECT_EQ(spy.ended, spy.begun);
    }
}

TEST_F(FaderTest, EscapeClosesTheFieldAndChangesNothing)
{
    auto f = fader("cutoff");
    HostSpy spy(*processor.apvts.getParameter("cutoff"));
    f->mouseDown(mouseEvent(*f, { 120.0f, 24.0f }, juce::ModifierKeys::rightButtonModifier));
    f->mouseUp(mouseEvent(*f, { 120.0f, 24.0f }, {}));
    ASSERT_NE(f->valueField(), nullptr);
    f->valueField()->setText("440 Hz");
    // Drawn like a tag: paper in a thin ink outline over the value's caption.
    const auto typing = paintFader(*f);
    savePng(typing.image, "fader-typing.png");
    const auto box = f->valueField()->getBounds();
    EXPECT_LT(typing.image.getPixelAt(box.getCentreX(), box.getY()).getBrightness(), 0.7f) << "outline";
    EXPECT_GT(typing.image.getPixelAt(box.getX() + 3, box.getCentreY()).getBrightness(), 0.9f) << "paper inside";
    typeKey(*f->valueField(), juce::KeyPress::escapeKey);
    EXPECT_EQ(f->valueField(), nullptr);
    EXPECT_NEAR(realValue(processor, "cutoff"), 9000.0f, 0.5f);
    EXPECT_EQ(spy.changes + spy.begun + spy.ended, 0) << "a right press is no drag either";

    // A choice has no field: the right button picks a cell, as the left does.
    auto window = fader("window");
    window->mouseDown(mouseEvent(*window, { 200.0f, 24.0f }, juce::ModifierKeys::rightButtonModifier));
    EXPECT_EQ(window->valueField(), nullptr);
    EXPECT_EQ((int) realValue(processor, "window"), 2);
}

TEST_F(FaderTest, RefreshRepaintsOnlyWhenTheParameterMovedElsewhere)
{
    auto f = fader("reso");
    EXPECT_FALSE(f->refresh()) << "nothing moved";
    setNormalised("reso", 0.7f);  // the host, a program
    EXPECT_TRUE(f->refresh());
    EXPECT_FALSE(f->refresh()) << "shown once";
    drag(*f, 0.0f, 0.0f);  // no drag without a press
    press(*f, 10.0f);
    drag(*f, 10.0f, 40.0f);
    EXPECT_FALSE(f->refresh()) << "its own drag showed the value already";
    release(*f, 10.0f, 40.0f);
}

}  // namespace
}  // namespace velour::test
