// The sheet in a real window: the on-screen keyboard and the preset menu only
// answer inside a window on a display, so these tests put the editor on the
// desktop. ctest runs them under a private Xvfb display (SheetOnDesktop);
// without a display they skip.

#include "GuiTestSupport.h"
#include "ThreadSwitches.h"

#include <cstdlib>
#include <dlfcn.h>

namespace velour::test
{
namespace
{

// Without a window manager some of the atoms the framework asks about do not
// exist, and Xlib's default error handler ends the process over it. A
// standalone app installs the framework's own forgiving handler; a bare test
// process installs this one (libX11 is already loaded by the framework).
void ignoreXErrors()
{
    using Handler = int (*)(void*, void*);
    using SetHandler = Handler (*)(Handler);
    if (auto* x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD))
        if (auto set = reinterpret_cast<SetHandler>(dlsym(x11, "XSetErrorHandler")))
            set([](void*, void*) { return 0; });
}

// The colour the X server shows at (x, y) of a window, as 0xRRGGBB, read
// through a connection of its own (the framework's window snapshot leaves a
// member of its image unset, which UBSan reports). libX11 is already loaded.
juce::uint32 shownOnScreen(void* window, int x, int y)
{
    auto* x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (x11 == nullptr)
        return 0;
    using Open = void* (*)(const char*);
    using Close = int (*)(void*);
    using GetImage = void* (*)(void*, unsigned long, int, int, unsigned int, unsigned int, unsigned long, int);
    using GetPixel = unsigned long (*)(void*, int, int);
    using DestroyImage = int (*)(void*);
    const auto open = reinterpret_cast<Open>(dlsym(x11, "XOpenDisplay"));
    const auto close = reinterpret_cast<Close>(dlsym(x11, "XCloseDisplay"));
    const auto getImage = reinterpret_cast<GetImage>(dlsym(x11, "XGetImage"));
    const auto getPixel = reinterpret_cast<GetPixel>(dlsym(x11, "XGetPixel"));
    const auto destroyImage = reinterpret_cast<DestroyImage>(dlsym(x11, "XDestroyImage"));
    if (open == nullptr || close == nullptr || getImage == nullptr || getPixel == nullptr || destroyImage == nullptr)
        return 0;
    void* display = open(nullptr);
    if (display == nullptr)
        return 0;
    constexpr int kZPixmap = 2;
    juce::uint32 colour = 0;
    if (void* image = getImage(display, (unsigned long) (juce::pointer_sized_uint) window, x, y, 1, 1, ~0ul, kZPixmap))
    {
        colour = (juce::uint32) getPixel(image, 0, 0) & 0xffffffu;
        destroyImage(image);
    }
    close(display);
    return colour;
}

class SheetOnDesktopTest : public PluginTest
{
protected:
    void SetUp() override
    {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0' || juce::Desktop::getInstance().getDisplays().displays.isEmpty())
            GTEST_SKIP() << "needs a display (ctest runs this suite under Xvfb)";
        rig = std::make_unique<EditorRig>();
        ignoreXErrors();
        rig->editor->addToDesktop(0);
        rig->editor->setTopLeftPosition(40, 40);
        rig->editor->setVisible(true);
        // The focus, as a player's click on the window gives it: a menu of an
        // app that is not in front closes at once.
        rig->editor->toFront(true);
        pump(200);
        paintEditor(*rig->editor);  // the click areas come from a paint
    }
    void TearDown() override
    {
        juce::PopupMenu::dismissAllActiveMenus();
        rig.reset();
        pump(50);
    }

    static void pump(int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil(ms); }

    // The first desktop window that is not the editor's: the menu.
    static juce::Component* menuWindow(juce::Component* editor)
    {
        auto& desktop = juce::Desktop::getInstance();
        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* c = desktop.getComponent(i); c != editor && c->isShowing())
                return c;
        return nullptr;
    }

    // Picks the n-th item (1 = the first) of an open menu as a player would
    // with the arrow keys and Return.
    static void chooseItem(juce::Component& menu, int n)
    {
        for (int i = 0; i < n; ++i)
            menu.keyPressed(juce::KeyPress(juce::KeyPress::downKey));
        menu.keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
        pump(300);
    }

    std::unique_ptr<EditorRig> rig;
};

float renderPeak(OndoProcessor& processor, int blocks)
{
    juce::AudioBuffer<float> buffer(2, 512);
    float peak = 0.0f;
    for (int i = 0; i < blocks; ++i)
    {
        juce::MidiBuffer midi;
        processor.processBlock(buffer, midi);
        peak = std::max(peak, buffer.getMagnitude(0, 512));
    }
    return peak;
}

TEST_F(SheetOnDesktopTest, OnScreenKeysPlayNotesThroughTheProcessor)
{
    auto& processor = *rig->processor;
    processor.prepareToPlay(48000.0, 512);
    ASSERT_EQ(renderPeak(processor, 4), 0.0f);

    // Middle C (60) is the 15th white key: x 480 ... 510 on the sheet.
    auto& keyboard = rig->editor->keyboard;
    const auto hit = hitAt(*rig->editor, sheetToWindow(*rig->editor, { 495.0f, 810.0f }));
    ASSERT_EQ(hit.component, &keyboard);
    keyboard.mouseDown(mouseEvent(keyboard, hit.local));
    EXPECT_TRUE(processor.keyboardState.isNoteOn(1, 60));
    EXPECT_GT(renderPeak(processor, 20), 0.001f) << "the note sounds";
    EXPECT_GT(processor.uiGrainCount.load(), 0);

    keyboard.mouseUp(mouseEvent(keyboard, hit.local, juce::ModifierKeys()));
    EXPECT_FALSE(processor.keyboardState.isNoteOn(1, 60));
    renderPeak(processor, 600);  // the release and the effects' tails
    EXPECT_LT(renderPeak(processor, 4), 1e-3f) << "the note was let go";
}

TEST_F(SheetOnDesktopTest, TheSheetTicksOnlyWhileItIsShowing)
{
    auto& editor = *rig->editor;
    EXPECT_TRUE(editor.isTicking()) << "on the desktop and visible";
    editor.setVisible(false);
    EXPECT_FALSE(editor.isTicking());
    editor.setVisible(true);
    EXPECT_TRUE(editor.isTicking());

    // Inside a window that is hidden, then shown again.
    juce::Component window;
    window.setSize(editor.getWidth(), editor.getHeight());
    editor.removeFromDesktop();
    pump(100);  // the framework says nothing of this: the next tick sees it
    EXPECT_FALSE(editor.isTicking()) << "off the desktop: nothing shows it";
    window.addAndMakeVisible(editor);
    window.addToDesktop(0);
    window.setVisible(true);
    pump(100);
    EXPECT_TRUE(editor.isTicking());
    window.setVisible(false);
    EXPECT_FALSE(editor.isTicking());
    window.setVisible(true);
    EXPECT_TRUE(editor.isTicking());
    window.removeChildComponent(&editor);
    EXPECT_FALSE(editor.isTicking());
}

// The sheet's 30-Hz tick wakes the message thread and nothing else: no timer
// thread posting it messages, no window frame clock for the paint the tick
// asks for (it paints within the tick), no 20-Hz clock of the keyboard's own.
// Each of those woke other threads of the process tens of times a second.
TEST_F(SheetOnDesktopTest, TheSheetsTickWakesNoOtherThread)
{
    auto& editor = *rig->editor;
    ASSERT_TRUE(editor.isTicking());
    pump(300);

    const auto ticks = [&editor] { return editor.ticksSoFar(); };
    const auto ticksBefore = ticks();
    const long before = otherThreadsSwitches();
    pump(1000);
    const long switches = otherThreadsSwitches() - before;
    const auto ticked = ticks() - ticksBefore;
    EXPECT_GE(ticked, 20u) << "ticks in 1 s";
    EXPECT_LE(ticked, 35u) << "ticks in 1 s";
    EXPECT_LT(switches, 30) << "other threads were woken " << switches << " times in 1 s of ticks";
}

// A window's frame clock runs only while something waits to be painted or
// listens for frames (scripts/patches/juce-resting-frame-clock.patch): left
// running, it woke the timer thread, and through it the message thread, 100
// times a second under Xvfb, for a window that had nothing to paint.
TEST_F(SheetOnDesktopTest, AnIdleWindowLetsItsFrameClockRest)
{
    rig.reset();  // the sheet ticks 30 times a second; this window does not

    struct Window final : juce::Component
    {
        int paints = 0;
        void paint(juce::Graphics& g) override
        {
            ++paints;
            g.fillAll(juce::Colours::white);
        }
    } window;
    window.setSize(200, 150);
    window.addToDesktop(0);
    window.setVisible(true);
    pump(300);
    ASSERT_GT(window.paints, 0) << "the window was painted once shown";

    const long before = otherThreadsSwitches();
    pump(1000);
    const long switches = otherThreadsSwitches() - before;
    EXPECT_LT(switches, 40) << "a window with nothing to paint woke the timer thread " << switches << " times in 1 s";

    // A repaint asked for afterwards is still painted, promptly. (The server
    // may send an exposure of its own on a busy machine: at least one paint.)
    const int paintsBefore = window.paints;
    window.repaint();
    pump(100);
    EXPECT_GE(window.paints, paintsBefore + 1);

    // A repaint its caller paints at once leaves the clock resting: it is
    // woken only once the message thread finds the repaint still waiting.
    const long beforeAtOnce = otherThreadsSwitches();
    int paintedAtOnce = 0;
    for (int i = 0; i < 30; ++i)
    {
        const int paints = window.paints;
        window.repaint();
        window.getPeer()->performAnyPendingRepaintsNow();
        if (window.paints > paints)
            ++paintedAtOnce;
        pump(33);
    }
    const long atOnce = otherThreadsSwitches() - beforeAtOnce;
    EXPECT_EQ(paintedAtOnce, 30) << "repaints painted by their caller at once";
    EXPECT_LT(atOnce, 30) << "30 repaints painted at once woke other threads " << atOnce << " times";

    // And a listener for frames added to a resting window hears them.
    int frames = 0;
    juce::VBlankAttachment attachment(&window, [&frames] { ++frames; });
    pump(300);
    EXPECT_GT(frames, 5) << "frames heard in 0.3 s";
}

// A window that says it is opaque paints every pixel it repaints, so the
// framework's clearing of those pixels beforehand is wasted work
// (scripts/patches/juce-window-opaque-repaint.patch). Seen through a window
// that breaks the promise on purpose: after its first paint it paints
// nothing, so what the screen shows is what was left in the window's image,
// the first paint's green, or black had the regions been cleared.
TEST_F(SheetOnDesktopTest, AnOpaqueWindowIsNotClearedBeforeItRepaints)
{
    rig.reset();

    struct Window final : juce::Component
    {
        int paints = 0;
        void paint(juce::Graphics& g) override
        {
            if (paints++ == 0)
                g.fillAll(juce::Colours::green);
        }
    } window;
    window.setOpaque(true);
    window.setSize(120, 90);
    window.addToDesktop(0);
    window.setVisible(true);
    pump(300);
    ASSERT_GT(window.paints, 0);

    const auto green = juce::Colours::green.getARGB() & 0xffffffu;
    ASSERT_EQ(shownOnScreen(window.getWindowHandle(), 60, 45), green);

    window.repaint(30, 20, 60, 50);
    pump(200);
    ASSERT_GT(window.paints, 1) << "the region was painted again";
    EXPECT_EQ(shownOnScreen(window.getWindowHandle(), 60, 45), green)
        << "the region was cleared before the window painted it";
}

TEST_F(SheetOnDesktopTest, NameTagOpensThePresetMenuAtTheTag)
{
    for (auto [w, h] : { std::pair(1200, 840), std::pair(600, 420) })
    {
        rig->editor->setSize(w, h);
        paintEditor(*rig->editor);
        rig->processor->setCurrentProgram(2);
        const auto before = allRealValues(*rig->processor);

        auto& canvas = rig->editor->canvas;
        canvas.mouseDown(mouseEvent(canvas, rig->editor->nameBox.getCentre()));
        pump(300);
        auto* menu = menuWindow(rig->editor.get());
        ASSERT_NE(menu, nullptr) << "no menu opened at " << w << " x " << h;
        const auto tag = rig->editor->presetMenuArea();
        const auto shown = menu->getScreenBounds();
        EXPECT_NEAR(shown.getX(), tag.getX(), 30) << "menu " << shown.toString() << ", tag " << tag.toString();
        EXPECT_LE(std::abs(shown.getY() - tag.getBottom()), 30) << "menu " << shown.toString() << ", tag " << tag.toString();

        juce::PopupMenu::dismissAllActiveMenus();
        pump(200);
        EXPECT_EQ(menuWindow(rig->editor.get()), nullptr);
        EXPECT_EQ(rig->processor->getCurrentProgram(), 2) << "dismissed: nothing changes";
        EXPECT_EQ(allRealValues(*rig->processor), before);

        // Opened again, the second item chosen with the arrow keys.
        canvas.mouseDown(mouseEvent(canvas, rig->editor->nameBox.getCentre()));
        pump(300);
        menu = menuWindow(rig->editor.get());
        ASSERT_NE(menu, nullptr);
        chooseItem(*menu, 2);
        EXPECT_EQ(rig->processor->getCurrentProgram(), 1);
    }
}

TEST_F(SheetOnDesktopTest, AMenuLeftOpenWhenTheEditorClosesIsHarmless)
{
    rig->processor->setCurrentProgram(6);
    auto& canvas = rig->editor->canvas;
    canvas.mouseDown(mouseEvent(canvas, rig->editor->nameBox.getCentre()));
    pump(300);
    ASSERT_NE(menuWindow(rig->editor.get()), nullptr);

    auto* menu = menuWindow(rig->editor.get());
    ASSERT_NE(menu, nullptr);
    const auto before = allRealValues(*rig->processor);
    // The host closes the editor, and the player's choice follows before the
    // menu notices (left alone, it closes itself once its app loses focus).
    rig->editor.reset();
    chooseItem(*menu, 3);
    EXPECT_EQ(menuWindow(nullptr), nullptr);
    EXPECT_EQ(rig->processor->getCurrentProgram(), 6) << "a choice made after the editor closed changes nothing";
    EXPECT_EQ(allRealValues(*rig->processor), before);
}

}  // namespace
}  // namespace velour::test
