#include "AppLinkFixture.h"
#include "ProtocolCases.h"
#include "applink/AgentCalls.h"
#include "wire/Protocol.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace qv::test {
namespace {

using wire::Direction;
using wire::OperationInfo;
using wire::ValueType;

TEST(Protocol, TheAgentTakesEveryRowAndDropsUnsoundArguments)
{
    for (const OperationInfo& op : wire::kOperations) {
        if (op.direction != Direction::ToAgent) {
            continue;
        }
        for (const ArgumentCase& c : argumentCases(op)) {
            RecordingAgent agent;
            QString error;
            const bool taken
                = dispatchAgentCall({wire::latin1(op.selector), c.arguments, std::nullopt}, agent, &error);
            EXPECT_EQ(taken, c.sound) << c.name << ": " << error.toStdString();
            if (c.sound) {
                ASSERT_EQ(agent.calls.size(), 1) << c.name;
                EXPECT_EQ(agent.calls[0].section(QLatin1Char(' '), 0, 0), wire::latin1(op.selector))
                    << c.name;
            } else {
                EXPECT_TRUE(agent.calls.isEmpty()) << c.name;
                EXPECT_TRUE(error.startsWith(wire::latin1(op.selector) + QStringLiteral(": argument \"")))
                    << c.name << ": " << error.toStdString();
            }
        }
    }
    EXPECT_EQ(agentSelectors(), selectorsOf(Direction::ToAgent));
}

// The rows of docs/applink.md's table of one direction, sorted, each as its
// selector with its arguments: "trackEvent:user:properties: (trackEvent:
// string, user: string or none, properties: dictionary)".
QStringList documentedOperations(const QString& text, const QString& heading)
{
    QStringList operations;
    const qsizetype start = text.indexOf(QStringLiteral("\n## ") + heading + QLatin1Char('\n'));
    if (start < 0) {
        return operations;
    }
    const qsizetype end = text.indexOf(QStringLiteral("\n## "), start + 1);
    const QStringList lines = text.mid(start, end < 0 ? -1 : end - start).split(QLatin1Char('\n'));
    static const QRegularExpression code(QStringLiteral("`([^`]+)`"));
    static const QRegularExpression aside(QStringLiteral("\\([^)]*\\)"));
    static const QRegularExpression argument(QStringLiteral("`(\\w+)`: (\\w+)"));
    for (const QString& line : lines) {
        const QStringList cells = line.split(QLatin1Char('|'));
        if (cells.size() < 4 || !cells[1].trimmed().startsWith(QLatin1Char('`'))) {
            continue;
        }
        // "`label`: type", then what is said of it up to the next label.
        const QString described = QString(cells[2]).remove(aside);
        QList<QRegularExpressionMatch> matches;
        for (const auto& match : argument.globalMatch(described)) {
            matches.append(match);
        }
        QStringList arguments;
        for (qsizetype i = 0; i < matches.size(); ++i) {
            const qsizetype next = i + 1 < matches.size() ? matches[i + 1].capturedStart() : described.size();
            const QString said = described.mid(matches[i].capturedEnd(), next - matches[i].capturedEnd());
            arguments.append(matches[i].captured(1) + QStringLiteral(": ") + matches[i].captured(2)
                + (said.contains(QStringLiteral("absent")) ? QStringLiteral(" or none") : QString()));
        }
        for (const auto& match : code.globalMatch(cells[1])) {
            operations.append(match.captured(1) + QStringLiteral(" (") + arguments.join(QStringLiteral(", "))
                + QLatin1Char(')'));
        }
    }
    operations.sort();
    return operations;
}

// How the documentation names each type.
QString documentedType(ValueType type)
{
    switch (type) {
    case ValueType::Boolean:
        return QStringLiteral("boolean");
    case ValueType::Integer:
        return QStringLiteral("integer");
    case ValueType::Text:
        return QStringLiteral("string");
    case ValueType::Dictionary:
        return QStringLiteral("dictionary");
    case ValueType::Records:
        return QStringLiteral("array");
    }
    return {};
}

TEST(Protocol, TheDocumentationListsEveryRowWithItsArguments)
{
    QFile file(QStringLiteral(QV_TESTS_DIR "/../docs/applink.md"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    const QString text = QString::fromUtf8(file.readAll());
    const struct
    {
        Direction direction;
        QString heading;
    } directions[] = {
        {Direction::ToAgent, QStringLiteral("The main app calls the Agent")},
        {Direction::ToApp, QStringLiteral("The Agent calls the main app")},
    };
    for (const auto& d : directions) {
        QStringList expected;
        for (const OperationInfo& op : wire::kOperations) {
            if (op.direction != d.direction) {
                continue;
            }
            QStringList arguments;
            for (const wire::ArgumentInfo& a : op.arguments) {
                arguments.append(wire::latin1(a.label) + QStringLiteral(": ") + documentedType(a.type)
                    + (a.optional ? QStringLiteral(" or none") : QString()));
            }
            expected.append(wire::latin1(op.selector) + QStringLiteral(" (")
                + arguments.join(QStringLiteral(", ")) + QLatin1Char(')'));
        }
        expected.sort();
        EXPECT_EQ(documentedOperations(text, d.heading), expected) << d.heading.toStdString();
    }
}

} // namespace
} // namespace qv::test
