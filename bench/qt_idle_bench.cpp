// The peer of bench/idle.sh: a bare Qt application with the same libraries as
// the Agent, idling in its event loop. What the Agent uses beyond it is its own.
#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return QApplication::exec();
}
