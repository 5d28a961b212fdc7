#include "foundation/Settings.h"
#include "foundation/SystemLog.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <type_traits>

using namespace qv;

namespace {

QProcessEnvironment environmentOf(std::initializer_list<std::pair<const char*, const char*>> pairs)
{
    QProcessEnvironment env;
    for (const auto& [name, value] : pairs) {
        env.insert(QLatin1String(name), QString::fromUtf8(value));
    }
    return env;
}

// One row of the "Every key" table of docs/settings.md.
struct DocumentedKey
{
    QString defaultText;
    QStringList companions; // the keys in parentheses beside it
};

std::map<QString, DocumentedKey> documentedKeys()
{
    QFile file(QStringLiteral(QV_TESTS_DIR "/../docs/settings.md"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    const QString table = text.mid(text.indexOf(QLatin1String("## Every key")));
    static const QRegularExpression row(
        QStringLiteral("^\\| (`[^|]+) \\| ([^|]+) \\|"), QRegularExpression::MultilineOption);
    static const QRegularExpression quoted(QStringLiteral("`([^`]+)`"));
    std::map<QString, DocumentedKey> keys;
    for (auto rows = row.globalMatch(table); rows.hasNext();) {
        const auto match = rows.next();
        QStringList names;
        for (auto it = quoted.globalMatch(match.captured(1)); it.hasNext();) {
            names << it.next().captured(1);
        }
        const QString key = names.takeFirst();
        EXPECT_EQ(keys.count(key), 0U) << "documented twice: " << key.toStdString();
        keys[key] = {match.captured(2).trimmed(), names};
    }
    return keys;
}

} // namespace

TEST(Settings, TheDocumentationListsEveryKeyWithItsDefault)
{
    std::map<QString, DocumentedKey> documented = documentedKeys();
    ASSERT_FALSE(documented.empty());
    for (const SettingKey& k : Settings::keys()) {
        const QString key = QLatin1String(k.key);
        SCOPED_TRACE(k.key);
        const auto found = documented.find(key);
        if (found == documented.end()) {
            ADD_FAILURE() << "not in docs/settings.md";
            continue;
        }
        const QString& shown = found->second.defaultText;
        if (*k.defaultValue != '\0') {
            EXPECT_EQ(shown, QLatin1Char('`') + QLatin1String(k.defaultValue) + QLatin1Char('`'));
        } else if (k.derived) {
            EXPECT_TRUE(shown.startsWith(QLatin1Char('`'))) << shown.toStdString();
        } else {
            EXPECT_TRUE(shown == QLatin1String("none") || shown == QLatin1String("empty"))
                << shown.toStdString();
        }
        const QStringList companions = k.secret ? QStringList {key + QStringLiteral("_file")} : QStringList();
        EXPECT_EQ(found->second.companions, companions);
        for (const QString& companion : companions) {
            EXPECT_TRUE(Settings::isKnownKey(companion));
        }
        documented.erase(found);
    }
    for (const auto& [key, row] : documented) {
        ADD_FAILURE() << "documented but not a setting: " << key.toStdString();
    }
}

TEST(Settings, EveryDefaultReadsAsItsType)
{
    const Settings settings;
    for (const SettingKey& k : Settings::keys()) {
        const QString key = QLatin1String(k.key);
        EXPECT_EQ(settings.string(key), Settings::defaultValue(key)) << k.key;
        if (k.type == SettingType::ByteSize) {
            EXPECT_GE(parseByteSize(Settings::defaultValue(key)), 0) << k.key;
        } else if (k.type == SettingType::Integer) {
            EXPECT_LE(k.minimum, settings.integer(key)) << k.key;
            EXPECT_LE(settings.integer(key), k.maximum) << k.key;
            EXPECT_EQ(QString::number(settings.integer(key)), Settings::defaultValue(key)) << k.key;
        } else if (k.type == SettingType::Boolean) {
            const QString value = Settings::defaultValue(key);
            EXPECT_TRUE(value == QLatin1String("true") || value == QLatin1String("false")) << k.key;
        }
    }
}

// A secret has no way to turn into text by accident.
static_assert(!std::is_convertible_v<Secret, QString>);
static_assert(!std::is_constructible_v<QString, Secret>);

TEST(Settings, DefaultsAreTheDocumentedOnes)
{
    const Settings settings;
    const std::pair<const char*, const char*> expected[] = {
        {"s3.access_key_id", ""},
        {"s3.secret_access_key", ""},
        {"s3.bucket", "quorvandel"},
        {"s3.endpoint", "s3.amazonaws.com"},
        {"s3.secure", "true"},
        {"s3.addressing", "virtual"},
        {"s3.signature", "v2"},
        {"s3.region", "us-east-1"},
        {"s3.ca_file", ""},
        {"s3.max_rate", "0"},
        {"s3.max_rate_in_meeting", "0"},
        {"analytics.write_key", ""},
        {"analytics.base_url", "https://api.segment.io"},
        {"lookup.dig", "/usr/bin/dig"},
        {"lookup.resolver", "resolver1.opendns.com"},
        {"lookup.special_name", "myip.opendns.com"},
        {"lookup.geolocation_host", "ipinfo.io"},
        {"app.main_app_command", "quorvandel"},
        {"app.application_group", "com.quorvandel"},
        {"applink.allowed_executables", ""},
        {"appearance.mode", "auto"},
        {"network.reachability", "auto"},
    };
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(settings.string(QLatin1String(key)), QLatin1String(value)) << key;
        EXPECT_TRUE(Settings::isKnownKey(QLatin1String(key))) << key;
    }
    EXPECT_TRUE(settings.boolean(QStringLiteral("s3.secure")));
    EXPECT_EQ(settings.byteSize(QStringLiteral("s3.multipart_threshold"), -1), 64LL << 20);
    EXPECT_EQ(settings.byteSize(QStringLiteral("s3.part_size"), -1), 16LL << 20);
    EXPECT_TRUE(settings.list(QStringLiteral("applink.allowed_executables")).isEmpty());
    EXPECT_TRUE(settings.secret(QStringLiteral("s3.secret_access_key")).isEmpty());
}

TEST(Settings, FileSectionsThenEnvironmentOverrides)
{
    test::ScratchHome home;
    const QString path = home.file(QStringLiteral("config/quorvandel/agent.conf"));
    test::writeFile(path,
        "; the Agent's settings\n"
        "# another comment\n"
        "[S3]\n"
        "Bucket = meetings\n"
        "endpoint=127.0.0.1:4568\n"
        "secure = false\n"
        "[app]\n"
        "main_app_command = \"/opt/Quorvandel/bin/quorvandel\"\n"
        "[applink]\n"
        "allowed_executables = /usr/bin/a, /usr/bin/b:/usr/bin/c  /usr/bin/d\n"
        "no equals sign here\n"
        "[lookup]\n"
        "dig = C:\\tools\\dig ; not a comment\n");

    const Settings settings
        = Settings::load(environmentOf({{"QUORVANDEL_AGENT_CONFIG", path.toUtf8().constData()},
            {"QUORVANDEL_S3_ENDPOINT", "localhost:9000"}}));
    EXPECT_EQ(settings.string(QStringLiteral("s3.bucket")), QStringLiteral("meetings"));
    EXPECT_EQ(settings.string(QStringLiteral("s3.endpoint")), QStringLiteral("localhost:9000"));
    EXPECT_FALSE(settings.boolean(QStringLiteral("s3.secure")));
    EXPECT_EQ(settings.string(QStringLiteral("app.main_app_command")),
        QStringLiteral("/opt/Quorvandel/bin/quorvandel"));
    EXPECT_EQ(settings.list(QStringLiteral("applink.allowed_executables")),
        (QStringList {QStringLiteral("/usr/bin/a"), QStringLiteral("/usr/bin/b"),
            QStringLiteral("/usr/bin/c"), QStringLiteral("/usr/bin/d")}));
    // Values are not unescaped or cut at ";".
    EXPECT_EQ(
        settings.string(QStringLiteral("lookup.dig")), QStringLiteral("C:\\tools\\dig ; not a comment"));
    // Untouched keys keep their defaults.
    EXPECT_EQ(settings.string(QStringLiteral("s3.region")), QStringLiteral("us-east-1"));

    EXPECT_EQ(Settings::environmentName(QStringLiteral("s3.secret_access_key")),
        QStringLiteral("QUORVANDEL_S3_SECRET_ACCESS_KEY"));
    EXPECT_EQ(Settings::defaultPath(environmentOf({{"XDG_CONFIG_HOME", "/x/config"}})),
        QStringLiteral("/x/config/quorvandel/agent.conf"));
}

TEST(Settings, MissingOrUnreadableFileGivesDefaults)
{
    test::ScratchHome home;
    const Settings missing
        = Settings::fromFile(home.file(QStringLiteral("nothing.conf")), QProcessEnvironment());
    EXPECT_EQ(missing.string(QStringLiteral("s3.bucket")), QStringLiteral("quorvandel"));
    // A folder where the file should be, and bytes that are no UTF-8.
    const Settings folder = Settings::fromFile(home.path(), QProcessEnvironment());
    EXPECT_EQ(folder.string(QStringLiteral("s3.bucket")), QStringLiteral("quorvandel"));
    const QString binary
        = test::writeFile(home.file(QStringLiteral("bin.conf")), "[s3]\nbucket=\xff\xfe\x00z\n\x80\x81");
    const Settings garbage = Settings::fromFile(binary, QProcessEnvironment());
    EXPECT_FALSE(garbage.string(QStringLiteral("s3.bucket")).isEmpty());
}

TEST(Settings, BooleansAndByteSizes)
{
    Settings settings;
    const std::pair<const char*, bool> booleans[] = {
        {"true", true},
        {"TRUE", true},
        {" yes ", true},
        {"1", true},
        {"on", true},
        {"false", false},
        {"0", false},
        {"no", false},
        {" OFF", false},
        // Anything else is no boolean and reads as the default (true): a
        // typo never turns TLS off.
        {"", true},
        {"maybe", true},
        {"ture", true},
        {"flase", true},
    };
    for (const auto& [text, expected] : booleans) {
        settings.set(QStringLiteral("s3.secure"), QLatin1String(text));
        EXPECT_EQ(settings.boolean(QStringLiteral("s3.secure")), expected) << text;
    }

    const std::pair<const char*, qint64> sizes[] = {
        {"64MiB", 64LL << 20}, {"16M", 16LL << 20}, {"16 mb", 16LL << 20}, {"1k", 1024}, {"2GiB", 2LL << 30},
        {"3T", 3LL << 40}, {" 12345 ", 12345}, {"12345B", 12345}, {"0", 0}, {"", -1}, {"-1", -1},
        {"1.5M", -1}, {"64iB", -1}, {"64MiBs", -1}, {"ten", -1},
        {"999999999999999T", -1}, // does not fit 64 bits
        {"\xd9\xa6\xd9\xa4MiB", -1}, // Arabic-Indic digits
    };
    for (const auto& [text, expected] : sizes) {
        EXPECT_EQ(parseByteSize(QString::fromUtf8(text)), expected) << text;
        settings.set(QStringLiteral("s3.part_size"), QString::fromUtf8(text));
        EXPECT_EQ(settings.byteSize(QStringLiteral("s3.part_size"), 77), expected < 0 ? 77 : expected)
            << text;
    }
}

TEST(Settings, IntegersOutsideTheirBoundsOrNotWholeNumbersReadAsTheDefault)
{
    Settings settings;
    const QString key = QStringLiteral("s3.parts_in_flight"); // 1 to 32, default 8
    const std::pair<const char*, qint64> cases[] = {
        {"1", 1},
        {" 32 ", 32},
        {"12", 12},
        {"0", 8},
        {"33", 8},
        {"-3", 8},
        {"", 8},
        {"4.5", 8},
        {"four", 8},
        {"99999999999999999999", 8},
        {"\xd9\xa4", 8},
    };
    for (const auto& [text, expected] : cases) {
        settings.set(key, QString::fromUtf8(text));
        EXPECT_EQ(settings.integer(key), expected) << text;
    }
    EXPECT_EQ(Settings().integer(QStringLiteral("s3.items_in_flight")), 4);
    EXPECT_EQ(settings.integer(QStringLiteral("s3.bucket")), 0) << "not an integer key";
}

TEST(Settings, SecretsComeFromTheValueOrTheFileItsFileKeyNames)
{
    test::ScratchHome home;
    const QString secretFile
        = test::writeFile(home.file(QStringLiteral("secrets/s3")), "wJalr/K7+MDENG=;x, y\r\nsecond line\n");
    const QString conf = test::writeFile(home.file(QStringLiteral("agent.conf")),
        QStringLiteral("[s3]\nsecret_access_key_file = %1\n"
                       "[analytics]\nwrite_key = in-the-file;#,\\x\n")
            .arg(secretFile)
            .toUtf8());
    const Settings settings = Settings::fromFile(conf, QProcessEnvironment());
    EXPECT_EQ(settings.secret(QStringLiteral("s3.secret_access_key")).reveal(),
        QStringLiteral("wJalr/K7+MDENG=;x, y"));
    EXPECT_EQ(
        settings.secret(QStringLiteral("analytics.write_key")).reveal(), QStringLiteral("in-the-file;#,\\x"));

    // The environment may name a file too, and a value given directly wins over a file.
    const QString envFile = test::writeFile(home.file(QStringLiteral("secrets/segment")), "from-env-file\n");
    const Settings fromEnv = Settings::fromFile(conf,
        environmentOf({{"QUORVANDEL_ANALYTICS_WRITE_KEY", ""},
            {"QUORVANDEL_ANALYTICS_WRITE_KEY_FILE", envFile.toUtf8().constData()},
            {"QUORVANDEL_S3_SECRET_ACCESS_KEY", "direct"}}));
    EXPECT_EQ(
        fromEnv.secret(QStringLiteral("analytics.write_key")).reveal(), QStringLiteral("from-env-file"));
    EXPECT_EQ(fromEnv.secret(QStringLiteral("s3.secret_access_key")).reveal(), QStringLiteral("direct"));

    // A file that is missing or empty gives no secret.
    Settings none;
    none.set(QStringLiteral("s3.secret_access_key_file"), home.file(QStringLiteral("secrets/missing")));
    EXPECT_TRUE(none.secret(QStringLiteral("s3.secret_access_key")).isEmpty());
    none.set(
        QStringLiteral("s3.secret_access_key_file"), test::writeFile(home.file(QStringLiteral("empty")), ""));
    EXPECT_TRUE(none.secret(QStringLiteral("s3.secret_access_key")).isEmpty());
}

TEST(Settings, SecretsNeverReachTheDescriptionOrTheLog)
{
    test::ScratchHome home;
    test::LogCapture log;
    const QString fileSecret = QStringLiteral("FILE-SECRET-4242");
    const QString secretFile
        = test::writeFile(home.file(QStringLiteral("s3.key")), fileSecret.toUtf8() + "\n");
    const QString conf = test::writeFile(home.file(QStringLiteral("agent.conf")),
        QStringLiteral("[s3]\nsecret_access_key_file=%1\nbucket=b\n"
                       "secret_key = MISSPELT-SECRET-77\n")
            .arg(secretFile)
            .toUtf8());
    const Settings settings
        = Settings::fromFile(conf, environmentOf({{"QUORVANDEL_ANALYTICS_WRITE_KEY", "ENV-SECRET-1337"}}));
    ASSERT_EQ(settings.secret(QStringLiteral("s3.secret_access_key")).reveal(), fileSecret);
    ASSERT_EQ(
        settings.secret(QStringLiteral("analytics.write_key")).reveal(), QStringLiteral("ENV-SECRET-1337"));

    const QString description = settings.describe();
    systemLog(QStringLiteral("AGENT: settings: ") + description);
    for (const char* secret : {"FILE-SECRET-4242", "ENV-SECRET-1337", "MISSPELT-SECRET-77"}) {
        EXPECT_FALSE(description.contains(QLatin1String(secret))) << secret;
        EXPECT_FALSE(log.contains(QLatin1String(secret))) << secret;
    }
    EXPECT_TRUE(description.contains(QStringLiteral("analytics.write_key=(set)")));
    EXPECT_TRUE(description.contains(QStringLiteral("s3.secret_access_key=(set)")));
    EXPECT_TRUE(description.contains(QStringLiteral("s3.secret_key=(not a setting)")));
    EXPECT_TRUE(description.contains(QStringLiteral("s3.bucket=b")));
    EXPECT_TRUE(Settings().describe().contains(QStringLiteral("analytics.write_key=(unset)")));
}

namespace {

QList<SettingProblem> errorsOf(const Settings& settings)
{
    QList<SettingProblem> errors;
    for (const SettingProblem& problem : settings.problems()) {
        if (problem.error) {
            errors << problem;
        }
    }
    return errors;
}

QStringList warningsOf(const Settings& settings)
{
    QStringList warnings;
    for (const SettingProblem& problem : settings.problems()) {
        if (!problem.error) {
            warnings << problem.text;
        }
    }
    return warnings;
}

} // namespace

TEST(Settings, EachBadValueIsAnErrorNamingTheKeyTheValueAndWhatIsAllowed)
{
    test::ScratchHome home;
    const struct
    {
        const char* key;
        const char* value;
        const char* allowed;
        bool fatal;
    } cases[] = {
        {"s3.secure", "ture", "s3.secure takes true or false (also 1/0, yes/no, on/off)", true},
        {"s3.multipart_threshold", "1.5GiB", "takes a number of bytes with an optional unit", false},
        {"s3.max_rate", "2MB/s", "takes a number of bytes with an optional unit", false},
        {"s3.max_rate", "8MiB ; note", "takes a number of bytes with an optional unit", false},
        {"s3.parts_in_flight", "0", "takes a whole number from 1 to 32", false},
        {"upload.retry_delay_ms", "0", "takes a whole number from 1 to 3600000", false},
        {"appearance.mode", "drak", "takes one of auto, light, dark", false},
        {"s3.addressing", "paths", "takes one of virtual, path", false},
        {"log.level", "verbose", "takes one of error, warning, info, debug", false},
        {"s3.ca_file", "/nonexistent/ca.pem", "cannot be read (no such file)", true},
        {"lookup.ca_file", "/nonexistent/ca.pem", "cannot be read (no such file)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const QString key = QLatin1String(c.key);
        const QString conf = test::writeFile(home.file(QStringLiteral("agent.conf")),
            QStringLiteral("[%1]\n%2 = %3\n")
                .arg(key.section(QLatin1Char('.'), 0, 0), key.section(QLatin1Char('.'), 1),
                    QLatin1String(c.value))
                .toUtf8());
        const Settings settings = Settings::fromFile(conf, QProcessEnvironment());
        const QList<SettingProblem> errors = errorsOf(settings);
        ASSERT_EQ(errors.size(), 1);
        EXPECT_EQ(errors[0].key, key);
        EXPECT_EQ(errors[0].fatal, c.fatal);
        EXPECT_TRUE(errors[0].text.startsWith(key + QLatin1Char(' '))) << errors[0].text.toStdString();
        EXPECT_TRUE(errors[0].text.contains(QLatin1String(c.value))) << errors[0].text.toStdString();
        EXPECT_TRUE(errors[0].text.contains(QStringLiteral("(from file ") + conf + QLatin1Char(')')))
            << errors[0].text.toStdString();
        EXPECT_TRUE(errors[0].text.contains(QLatin1String(c.allowed))) << errors[0].text.toStdString();
        EXPECT_TRUE(warningsOf(settings).isEmpty());
    }
    // What the readers make of such values: the key's default.
    Settings settings;
    settings.set(QStringLiteral("s3.multipart_threshold"), QStringLiteral("1.5GiB"));
    EXPECT_EQ(settings.byteSize(QStringLiteral("s3.multipart_threshold")), 64LL << 20);

    // The defaults, and good values in other spellings, are no problem.
    EXPECT_TRUE(Settings().problems().isEmpty());
    const QString good = test::writeFile(home.file(QStringLiteral("good.conf")),
        "[s3]\nsecure = OFF\nmax_rate = 2MiB\naddressing = Path\nparts_in_flight = 32\n"
        "[upload]\nretry_delay_ms = 3600000\n[log]\nlevel = debug\n");
    EXPECT_TRUE(Settings::fromFile(good, QProcessEnvironment()).problems().isEmpty());
}

TEST(Settings, UnknownKeysAndVariablesAreWarningsNamingTheNearestSetting)
{
    test::ScratchHome home;
    const QString conf = test::writeFile(
        home.file(QStringLiteral("agent.conf")), "[s3]\nsecur = false\nsecret_key = MISSPELT-SECRET-77\n");
    const Settings settings = Settings::fromFile(conf,
        environmentOf({{"QUORVANDEL_S3_BUCKT", "b"}, {"QUORVANDEL_AGENT_CONFIG", "/x.conf"},
            {"QUORVANDEL_DEBUG_POST_LAUNCH_ACTION", "createNewMeeting:"}, {"QUORVANDEL_S3_BUCKET", "b"}}));
    EXPECT_TRUE(errorsOf(settings).isEmpty());
    const QStringList warnings = warningsOf(settings);
    EXPECT_EQ(warnings,
        (QStringList {QStringLiteral("s3.secret_key (from file %1) is not a setting and is ignored; the "
                                     "nearest setting is s3.secret_access_key")
                          .arg(conf),
            QStringLiteral("s3.secur (from file %1) is not a setting and is ignored; the nearest setting is "
                           "s3.secure")
                .arg(conf),
            QStringLiteral("the variable QUORVANDEL_S3_BUCKT is not a setting and is ignored; the nearest is "
                           "QUORVANDEL_S3_BUCKET")}));
    // A misspelt secret's value is no part of the warning or the report.
    EXPECT_FALSE(settings.report().join(QLatin1Char('\n')).contains(QStringLiteral("MISSPELT-SECRET-77")));

    // A file of thousands of unknown keys, one of them half a megabyte long: a
    // few warnings of a few lines, and one that counts the rest.
    QByteArray many = "[x]\n" + QByteArray(512 << 10, 'k') + " = 1\n";
    for (int i = 0; i < 5000; ++i) {
        many += "key" + QByteArray::number(i) + " = 1\n";
    }
    const QStringList flood = warningsOf(Settings::fromFile(
        test::writeFile(home.file(QStringLiteral("many.conf")), many), QProcessEnvironment()));
    ASSERT_EQ(flood.size(), 21);
    for (const QString& warning : flood) {
        EXPECT_LT(warning.size(), 400) << warning.left(400).toStdString();
    }
    EXPECT_TRUE(flood.last().startsWith(QStringLiteral("4981 further keys and variables")))
        << flood.last().toStdString();
}

TEST(Settings, ASecretFileOthersMayReadIsAWarning)
{
    test::ScratchHome home;
    const QString secretFile = test::writeFile(home.file(QStringLiteral("s3.key")), "SECRET-9\n");
    const QString conf = test::writeFile(
        home.file(QStringLiteral("agent.conf")), "[analytics]\nwrite_key = INLINE-SECRET-3\n");
    const std::pair<mode_t, bool> modes[]
        = {{0644, true}, {0640, true}, {0604, true}, {0600, false}, {0400, false}};
    for (const auto& [mode, warned] : modes) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(QFile::encodeName(secretFile).constData(), mode), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(conf).constData(), mode), 0);
        const Settings settings = Settings::fromFile(
            conf, environmentOf({{"QUORVANDEL_S3_SECRET_ACCESS_KEY_FILE", secretFile.toUtf8().constData()}}));
        ASSERT_EQ(
            settings.secret(QStringLiteral("s3.secret_access_key")).reveal(), QStringLiteral("SECRET-9"));
        const QStringList warnings = warningsOf(settings);
        const QString octal = QStringLiteral("%1").arg(uint(mode), 4, 8, QLatin1Char('0'));
        if (!warned) {
            EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
            continue;
        }
        EXPECT_EQ(warnings,
            (QStringList {
                QStringLiteral("s3.secret_access_key_file %1 may be read by others (mode %2): chmod 600 %1")
                    .arg(secretFile, octal),
                QStringLiteral("the settings file %1 holds analytics.write_key and others may read it "
                               "(mode %2): chmod 600 it, or give the secret through analytics.write_key_file")
                    .arg(conf, octal)}));
        EXPECT_TRUE(errorsOf(settings).isEmpty());
    }
}

TEST(Settings, TheReportGivesEachKeyItsValueAndOriginAndSecretsOnlyAsSetOrUnset)
{
    test::ScratchHome home;
    const QString conf = test::writeFile(home.file(QStringLiteral("agent.conf")),
        "[s3]\nbucket = meetings\nendpoint = file:1\nmax_rate = 2MB/s\n");
    const Settings settings = Settings::fromFile(conf,
        environmentOf(
            {{"QUORVANDEL_S3_ENDPOINT", "env:2"}, {"QUORVANDEL_S3_SECRET_ACCESS_KEY", "ENV-SECRET-5"}}));
    const QStringList report = settings.report();
    for (const SettingKey& key : Settings::keys()) {
        EXPECT_EQ(report
                      .filter(QRegularExpression(
                          QStringLiteral("^%1 = ").arg(QRegularExpression::escape(QLatin1String(key.key)))))
                      .size(),
            1)
            << key.key;
    }
    for (const QString& line : {QStringLiteral("s3.bucket = \"meetings\" (file %1)").arg(conf),
             QStringLiteral("s3.endpoint = \"env:2\" (environment QUORVANDEL_S3_ENDPOINT)"),
             QStringLiteral("s3.region = \"us-east-1\" (default)"),
             QStringLiteral("s3.secret_access_key = set (environment QUORVANDEL_S3_SECRET_ACCESS_KEY)"),
             QStringLiteral("analytics.write_key = unset (default)"),
             QStringLiteral("error: s3.max_rate \"2MB/s\" (from file %1) is not allowed: s3.max_rate takes a "
                            "number of bytes with an optional unit k, M, G or T (powers of 1024), such as "
                            "64MiB, 16M or 1048576; the default \"0\" is used")
                 .arg(conf)}) {
        EXPECT_TRUE(report.contains(line)) << line.toStdString() << "\n"
                                           << report.join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_FALSE(report.join(QLatin1Char('\n')).contains(QStringLiteral("ENV-SECRET-5")));
}
