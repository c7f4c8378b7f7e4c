// The standalone app: the framework's plug-in holder and window, plus what
// keeps the settings file (~/.config/Velour.settings) current while the app
// runs. The framework's own app writes it only when it is quit through its
// window, so a crash, a kill or a logout lost the whole session; here a
// change is on disk a moment after it is made, and SIGTERM and SIGINT quit
// the way the close button does.

#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <optional>
#include <unistd.h>

namespace
{

// A change is written once nothing has changed for kQuietMs, and at the
// latest kLatestMs after the first unwritten change, so that a long fader drag
// is kept while it goes on. Both are checked every kTickMs while a change
// waits to be written; with none waiting, every kRestingTickMs is often
// enough to notice the next.
constexpr int kTickMs = 100;
constexpr int kRestingTickMs = 500;
constexpr juce::uint32 kQuietMs = 500;
constexpr juce::uint32 kLatestMs = 2000;

// The wrapper's plug-in holder. "Reset to default state" deletes the processor
// and makes a fresh one (often at the same address), so the holder itself
// moves the listener across and reports the swap as a change.
class PluginHolder final : public juce::StandalonePluginHolder
{
public:
    PluginHolder(juce::PropertySet& settings, juce::AudioProcessorListener& watcher)
        : StandalonePluginHolder(&settings, false), watcher(watcher)
    {
        processor->addListener(&watcher);
    }

    ~PluginHolder() override
    {
        if (processor != nullptr)
            processor->removeListener(&watcher);
    }

    void createPlugin() override
    {
        StandalonePluginHolder::createPlugin();
        processor->addListener(&watcher);
        watcher.audioProcessorChanged(processor.get(), {});
    }

    void deletePlugin() override
    {
        if (processor != nullptr)
            processor->removeListener(&watcher);
        StandalonePluginHolder::deletePlugin();
    }

private:
    juce::AudioProcessorListener& watcher;
};

// Writes the settings file a moment after anything the wrapper keeps in it
// changes: the plug-in state, the audio device setup, the window's position.
// A change only raises a flag (a processor's listener may be called on any
// thread); the timer writes on the message thread. PropertiesFile writes a
// temporary file beside the old one and renames it over it, so a kill during
// a write leaves the old file whole.
class SettingsKeeper final : public juce::AudioProcessorListener,
                             private juce::ChangeListener,
                             private juce::ComponentListener,
                             private juce::Timer
{
public:
    explicit SettingsKeeper(juce::PropertiesFile& file) : settings(file) {}

    ~SettingsKeeper() override { stopWatching(); }

    void startWatching(juce::StandalonePluginHolder& holderToWatch, juce::Component* windowToWatch)
    {
        holder = &holderToWatch;
        window = windowToWatch;
        writtenProgram = holder->processor->getCurrentProgram();
        holder->deviceManager.addChangeListener(this);
        if (window != nullptr)
            window->addComponentListener(this);
        startTimer(kTickMs);
    }

    void stopWatching()
    {
        stopTimer();
        if (window != nullptr)
            window->removeComponentListener(this);
        if (holder != nullptr)
            holder->deviceManager.removeChangeListener(this);
        holder = nullptr;
        window = nullptr;
    }

    // Everything the wrapper writes when it quits, written now.
    void writeNow()
    {
        firstUnwritten.reset();
        if (holder == nullptr)
            return;
        holder->savePluginState();
        holder->saveAudioDeviceState();
        if (holder->processor != nullptr)
            writtenProgram = holder->processor->getCurrentProgram();
        if (window != nullptr)
        {
            settings.setValue("windowX", window->getX());
            settings.setValue("windowY", window->getY());
        }
        if (!settings.saveIfNeeded())
            std::cerr << "Velour: could not write " << settings.getFile().getFullPathName() << std::endl;
    }

    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override { changed = true; }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override { changed = true; }

private:
    void changeListenerCallback(juce::ChangeBroadcaster*) override { changed = true; }

    void componentMovedOrResized(juce::Component&, bool wasMoved, bool) override
    {
        if (wasMoved)
            changed = true;
    }

    void timerCallback() override
    {
        // A loaded state that holds the same values under another program
        // number moves no parameter; the program number is looked at here.
        if (holder->processor != nullptr && holder->processor->getCurrentProgram() != writtenProgram)
            changed = true;

        const auto now = juce::Time::getMillisecondCounter();
        if (changed.exchange(false))
        {
            lastChange = now;
            if (!firstUnwritten)
                firstUnwritten = now;
        }
        if (firstUnwritten && (now - lastChange >= kQuietMs || now - *firstUnwritten >= kLatestMs))
            writeNow();
        const int period = firstUnwritten ? kTickMs : kRestingTickMs;
        if (getTimerInterval() != period)
            startTimer(period);
    }

    juce::PropertiesFile& settings;
    juce::StandalonePluginHolder* holder = nullptr;
    juce::Component* window = nullptr;
    std::atomic<bool> changed { false };
    std::optional<juce::uint32> firstUnwritten;
    juce::uint32 lastChange = 0;
    int writtenProgram = 0;
};

// SIGTERM (a logout, a service manager, kill) and SIGINT (Ctrl-C) quit the
// app as its close button does. The handler only writes a byte to a pipe,
// which is safe in a signal handler; the message loop watches the pipe's
// other end and calls `onSignal` on the message thread.
class QuitSignals
{
public:
    explicit QuitSignals(std::function<void()> onSignal)
    {
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        {
            std::cerr << "Velour: no pipe for SIGTERM and SIGINT; they will end the app unsaved" << std::endl;
            fds[0] = fds[1] = -1;
            return;
        }
        writeEnd = fds[1];
        juce::LinuxEventLoop::registerFdCallback(fds[0], [onSignal = std::move(onSignal)](int fd) {
            char drained[16];
            while (::read(fd, drained, sizeof drained) > 0) {}
            onSignal();
        });

        struct sigaction action {};
        action.sa_handler = handle;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
    }

    ~QuitSignals()
    {
        if (fds[0] < 0)
            return;
        // Back to the default action before the pipe closes, so that a late
        // signal never writes into a descriptor the number is reused for.
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        writeEnd = -1;
        juce::LinuxEventLoop::unregisterFdCallback(fds[0]);
        ::close(fds[0]);
        ::close(fds[1]);
    }

private:
    static void handle(int)
    {
        const int savedErrno = errno;
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(writeEnd, &byte, 1);
        errno = savedErrno;
    }

    inline static volatile sig_atomic_t writeEnd = -1;
    int fds[2] {};

    JUCE_DECLARE_NON_COPYABLE(QuitSignals)
};

// A settings file that cannot be read (cut short, overwritten with rubbish)
// leaves every key empty, so the app starts with the default device and a
// fresh processor. Its next write would replace the file, so a copy is kept
// beside it for whoever wants to look at what was there.
void reportUnreadable(juce::PropertiesFile& settings)
{
    if (settings.isValidFile())
        return;
    const auto file = settings.getFile();
    const auto copy = file.getSiblingFile(file.getFileName() + ".unreadable");
    std::cerr << "Velour: the settings file " << file.getFullPathName()
              << " cannot be read; starting with the default settings";
    if (file.copyFileTo(copy))
        std::cerr << " (the unreadable file is kept as " << copy.getFullPathName() << ")";
    std::cerr << std::endl;
}

class StandaloneApp final : public juce::JUCEApplication
{
public:
    StandaloneApp()
    {
        // ~/.config/Velour.settings, where the framework's own app keeps it.
        juce::PropertiesFile::Options options;
        options.applicationName = JucePlugin_Name;
        options.filenameSuffix = ".settings";
        options.folderName = "~/.config";
        properties.setStorageParameters(options);
    }

    const juce::String getApplicationName() override { return JucePlugin_Name; }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted(const juce::String&) override {}

    void initialise(const juce::String&) override
    {
        auto& settings = *properties.getUserSettings();
        reportUnreadable(settings);
        keeper = std::make_unique<SettingsKeeper>(settings);

        if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
        {
            holder = std::make_unique<PluginHolder>(settings, *keeper);
            keeper->startWatching(*holder, nullptr);
        }
        else
        {
            const auto background =
                juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId);
            window = std::make_unique<juce::StandaloneFilterWindow>(getApplicationName(), background,
                                                                     std::make_unique<PluginHolder>(settings, *keeper));
            window->setVisible(true);
            keeper->startWatching(*window->pluginHolder, window.get());
        }
        quitSignals = std::make_unique<QuitSignals>([this] { systemRequestedQuit(); });
    }

    void shutdown() override
    {
        keeper->stopWatching();
        holder = nullptr;
        window = nullptr;  // stores the window's position and the device setup
        properties.saveIfNeeded();
        // Only now: a signal during the last writes must not cut them short.
        quitSignals = nullptr;
    }

    void systemRequestedQuit() override
    {
        keeper->writeNow();
        // An open dialog is closed first; quitting waits until it has gone.
        if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
        {
            juce::Timer::callAfterDelay(100, [] {
                if (auto* app = juce::JUCEApplicationBase::getInstance())
                    app->systemRequestedQuit();
            });
            return;
        }
        quit();
    }

private:
    juce::ApplicationProperties properties;
    std::unique_ptr<SettingsKeeper> keeper;
    std::unique_ptr<juce::StandalonePluginHolder> holder;  // only without a display
    std::unique_ptr<juce::StandaloneFilterWindow> window;
    std::unique_ptr<QuitSignals> quitSignals;
};

}  // namespace

START_JUCE_APPLICATION(StandaloneApp)
