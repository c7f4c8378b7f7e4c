// How the sheet is painted again: a tick asks only for what moved, and the
// screen it leaves, painted region by region as a window's peer paints it,
// equals a full repaint at that moment, pixel for pixel, at any scale and
// through parameter and program changes, notes, a player's own sound, a file
// dragged over the front, and both sides of the sheet.

#include "GuiTestSupport.h"
#include "IncrementalScreen.h"
#include "SoundFileSupport.h"

#include "paper/Animation.h"

#include <cmath>
#include <functional>

namespace velour::test
{
namespace
{

class SheetRepaintTest : public PluginTest
{
};

// Pixels that differ between two images of one size.
int differingPixels(const juce::Image& a, const juce::Image& b)
{
    const juce::Image::BitmapData da(a, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData db(b, juce::Image::BitmapData::readOnly);
    int differing = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (da.getPixelColour(x, y) != db.getPixelColour(x, y))
                ++differing;
    return differing;
}

double share(const juce::RectangleList<int>& regions, const juce::Image& of)
{
    double area = 0.0;
    for (const auto& r : regions)
        area += (double) r.getWidth() * (double) r.getHeight();
    return area / ((double) of.getWidth() * (double) of.getHeight());
}

void pump(int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(ms);
}

// One step of a session: what happens, then how many ticks pass.
struct Step
{
    const char* what;
    std::function<void(EditorRig&, juce::MidiBuffer&)> act;
    int ticks;
};

TEST_F(SheetRepaintTest, TicksPaintedRegionByRegionEqualAFullRepaint)
{
    const std::vector<Step> session {
        { "idle", [](EditorRig&, juce::MidiBuffer&) {}, 12 },
        { "spray, density and random pitch moved",
          [](EditorRig& rig, juce::MidiBuffer&) {
              setRealValue(*rig.processor, "spray", 0.8f);
              setRealValue(*rig.processor, "density", 60.0f);
              setRealValue(*rig.processor, "pscat", 12.0f);
              setRealValue(*rig.processor, "quant", 2.0f);
          },
          9 },
        { "a chord starts",
          [](EditorRig&, juce::MidiBuffer& midi) {
              for (int note : { 48, 55, 60, 64, 67 })
                  midi.addEvent(juce::MidiMessage::noteOn(1, note, (juce::uint8) 100), 0);
          },
          14 },
        { "the window shape and envelope moved while it plays",
          [](EditorRig& rig, juce::MidiBuffer&) {
              setRealValue(*rig.processor, "window", 2.0f);
              setRealValue(*rig.processor, "ar", 4.0f);
              setRealValue(*rig.processor, "rsize", 12.0f);
          },
          6 },
        { "the chord ends",
          [](EditorRig&, juce::MidiBuffer& midi) {
              for (int note : { 48, 55, 60, 64, 67 })
                  midi.addEvent(juce::MidiMessage::noteOff(1, note), 0);
          },
          20 },
        { "a program", [](EditorRig& rig, juce::MidiBuffer&) { rig.processor->setCurrentProgram(11); }, 5 },
        { "the player's own sound plays",
          [](EditorRig& rig, juce::MidiBuffer&) {
              rig.processor->setOwnSound(toneSound(2.5, 330.0, "loop.wav"));
              rig.processor->setOwnSoundActive(true);
          },
          6 },
        { "a file dragged over the front",
          [](EditorRig& rig, juce::MidiBuffer&) { rig.editor->fileDragEnter({ "/tmp/other.wav" }, 600, 230); }, 3 },
        { "the drag leaves",
          [](EditorRig& rig, juce::MidiBuffer&) { rig.editor->fileDragExit({ "/tmp/other.wav" }); }, 3 },
        { "the back", [](EditorRig& rig, juce::MidiBuffer&) { rig.editor->turnOver(); }, 4 },
        { "the LFO and the filter moved on the back",
          [](EditorRig& rig, juce::MidiBuffer&) {
              setRealValue(*rig.processor, "lshape", 3.0f);
              setRealValue(*rig.processor, "lrate", 5.0f);
              setRealValue(*rig.processor, "ftype", 1.0f);
          },
          3 },
        { "a note on the back",
          [](EditorRig&, juce::MidiBuffer& midi) {
              midi.addEvent(juce::MidiMessage::noteOn(1, 62, (juce::uint8) 90), 0);
          },
          5 },
        { "the front again", [](EditorRig& rig, juce::MidiBuffer&) { rig.editor->turnOver(); }, 8 },
        { "a program while the note sounds", [](EditorRig& rig, juce::MidiBuffer&) { rig.processor->setCurrentProgram(3); }, 8 },
        { "a built-in sound again", [](EditorRig& rig, juce::MidiBuffer&) { rig.processor->setOwnSoundActive(false); }, 5 },
    };

    for (auto [w, h] : { std::pair(1200, 840), std::pair(600, 420), std::pair(2400, 1680), std::pair(1644, 1151) })
    {
        SCOPED_TRACE(juce::String(w) + " x " + juce::String(h));
        EditorRig rig;
        rig.editor->setSize(w, h);
        ASSERT_EQ(rig.editor->getWidth(), w);
        rig.processor->prepareToPlay(48000.0, 512);
        IncrementalScreen screen(*rig.editor);
        screen.present();

        juce::AudioBuffer<float> buffer(2, 512);
        int frame = 0, checked = 0;
        double idleShare = 0.0;
        for (const auto& step : session)
        {
            juce::MidiBuffer midi;
            step.act(rig, midi);
            for (int t = 0; t < step.ticks; ++t, ++frame)
            {
                // About a tick of sound: the grains, the play position and
                // the level move as in the app.
                for (int b = 0; b < 3; ++b)
                {
                    rig.processor->processBlock(buffer, midi);
                    midi.clear();
                }
                rig.editor->timerCallback();
                // The keyboard shows notes from its own timer.
                if (t == 0)
                    pump(80);
                const auto painted = screen.present();
                if (std::string(step.what) == "idle" && t > 0)
                    idleShare = std::max(idleShare, share(painted, screen.image));

                const auto full = paintEditor(*rig.editor);
                const int differing = differingPixels(screen.image, full);
                EXPECT_EQ(differing, 0) << step.what << ", tick " << t;
                if (differing != 0 && checked < 2)
                {
                    savePng(screen.image, "repaint-ticked-" + juce::String(w) + ".png");
                    savePng(full, "repaint-full-" + juce::String(w) + ".png");
                }
                ++checked;
            }
        }
        EXPECT_EQ(checked, frame);
        // Idle, only the cloud's dashes and grains and the effect waves move.
        EXPECT_GT(idleShare, 0.0);
        EXPECT_LT(idleShare, 0.06) << "an idle tick paints a few small areas";
    }
}

TEST_F(SheetRepaintTest, ATickThatChangesNothingAsksForNoPaint)
{
    EditorRig rig;
    IncrementalScreen screen(*rig.editor);
    screen.present();
    // The back has nothing that moves by itself.
    rig.editor->turnOver();
    rig.editor->timerCallback();
    screen.present();
    for (int t = 0; t < 60; ++t)
    {
        rig.editor->timerCallback();
        EXPECT_TRUE(screen.pending().isEmpty()) << "tick " << t;
    }
    // A parameter drawn on the back: its panel and its fader, nothing else.
    setRealValue(*rig.processor, "width", 0.2f);
    rig.editor->timerCallback();
    const auto asked = screen.present();
    EXPECT_FALSE(asked.isEmpty());
    EXPECT_LT(share(asked, screen.image), 0.1);
    // A parameter the back does not draw (the front's spray): no paint.
    setRealValue(*rig.processor, "spray", 0.9f);
    rig.editor->timerCallback();
    EXPECT_TRUE(screen.pending().isEmpty());
}

TEST_F(SheetRepaintTest, AnIdleFrontAsksOnlyForTheCloudAndTheWaves)
{
    EditorRig rig;
    IncrementalScreen screen(*rig.editor);
    screen.present();
    rig.editor->timerCallback();
    screen.present();
    rig.editor->timerCallback();
    const auto asked = screen.pending();
    ASSERT_FALSE(asked.isEmpty());
    // The dashed circle and the stream (x 954 ... 1176, y 290 ... 455) and
    // the waves with their caption (x 54 ... 1150, y 480 ... 600) at 100 %,
    // with room for their strokes.
    const juce::Rectangle<int> cloud { 954, 290, 222, 165 };
    juce::RectangleList<int> allowed;
    allowed.add(cloud);
    allowed.add({ 54, 480, 1096, 120 });
    for (const auto& r : asked)
        EXPECT_TRUE(allowed.containsRectangle(r)) << r.toString();

    // Without effects the waves stand still.
    setRealValue(*rig.processor, "rmix", 0.0f);
    setRealValue(*rig.processor, "dmix", 0.0f);
    rig.editor->timerCallback();
    screen.present();
    rig.editor->timerCallback();
    for (const auto& r : screen.pending())
        EXPECT_TRUE(cloud.contains(r)) << r.toString();
}

TEST_F(SheetRepaintTest, TheClockKeepsItsSpeedForMonths)
{
    using namespace paper::animation;
    constexpr std::uint64_t kDay = 24ull * 3600ull * kTicksPerSecond;
    for (std::uint64_t start : { std::uint64_t(0), kDay / 24, 6 * kDay, 12 * kDay, 90 * kDay, 400 * kDay })
    {
        SCOPED_TRACE(std::to_string(start / kDay) + " days");
        // The dashes turn 0.4 dashes a second, in [0, 28).
        float before = dashTurn(start);
        for (std::uint64_t t = start + 1; t < start + 90; ++t)
        {
            const float now = dashTurn(t);
            ASSERT_GE(now, 0.0f);
            ASSERT_LT(now, 28.0f);
            EXPECT_NEAR(std::fmod(now - before + 28.0f, 28.0f), 0.4f / 30.0f, 1e-5f);
            before = now;
        }
        // A cycle of 1.5 radians a second (the waves) advances 0.05 rad a tick.
        const double perSecond = 1.5 / juce::MathConstants<double>::twoPi;
        const double c0 = cycles(start, perSecond), c1 = cycles(start + 1, perSecond);
        EXPECT_NEAR(std::fmod(c1 - c0 + 1.0, 1.0), perSecond / 30.0, 1e-9);
        // A picture stepping eight times a second steps 8 times in 30 ticks.
        EXPECT_EQ((steps(start + 30, 8.0f) - steps(start, 8.0f) + (1 << 30)) % (1 << 30), 8);
    }
    // The first minutes step as seconds of 1/30 s do.
    EXPECT_EQ(steps(6, 5.0f), 1);
    EXPECT_EQ(steps(5, 5.0f), 0);
    EXPECT_NEAR(dashTurn(75), 1.0f, 1e-6f);
}

TEST_F(SheetRepaintTest, TheDashedCircleLooksTheSameEveryTurnAfterMonths)
{
    // The circle turns once every 2100 ticks: its picture after 90 days and
    // 7 ticks is its picture after 7 ticks, where a float clock had frozen.
    auto circle = [](std::uint64_t ticks) {
        EditorRig rig;
        rig.editor->animTicks = ticks;
        rig.editor->timerCallback();
        return paintEditor(*rig.editor).getClippedImage({ 960, 354, 60, 60 }).createCopy();
    };
    const std::uint64_t turns = 90ull * 24 * 3600 * 30 / 2100;
    const auto early = circle(6), late = circle(turns * 2100 + 6), next = circle(turns * 2100 + 36);
    EXPECT_EQ(differingPixels(early, late), 0);
    EXPECT_GT(differingPixels(late, next), 0) << "the circle still turns";
}

}  // namespace
}  // namespace velour::test
