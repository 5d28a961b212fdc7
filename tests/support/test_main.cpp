#include <QApplication>

#include <gtest/gtest.h>

// Every test program runs inside a QApplication so that timers, sockets, fonts
// and widgets behave as in the Agent. QT_QPA_PLATFORM=offscreen is set by CTest.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
