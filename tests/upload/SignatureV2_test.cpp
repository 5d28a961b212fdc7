#include "upload/ExampleCredentials.h"
#include "upload/storage/SignatureV2.h"

#include <QTimeZone>

#include <gtest/gtest.h>

namespace qv::storage {
namespace {

// The worked examples of the service's Signature Version 2 documentation
// ("Signing and Authenticating REST Requests"), with their published signatures.
TEST(SignatureV2, MatchesThePublishedExamples)
{
    struct Example
    {
        const char* name;
        SignatureV2Request request;
        const char* signature;
    };
    const Example examples[] = {
        {"object GET", {"GET", {}, "johnsmith", "/photos/puppy.jpg", "Tue, 27 Mar 2007 19:36:42 +0000"},
            "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
        {"object PUT",
            {"PUT", {{"Content-Type", "image/jpeg"}, {"Content-Length", "94328"}}, "johnsmith",
                "/photos/puppy.jpg", "Tue, 27 Mar 2007 21:15:45 +0000"},
            "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
        {"list",
            {"GET", {{"User-Agent", "Mozilla/5.0"}}, "johnsmith", "/", "Tue, 27 Mar 2007 19:42:41 +0000"},
            "htDYFYduRNen8P9ZfE/s9SuKy0U="},
        // The example signs the x-amz-date value in the date line.
        {"delete",
            {"DELETE", {{"User-Agent", "dotnet"}}, "johnsmith", "/photos/puppy.jpg",
                "Tue, 27 Mar 2007 21:20:26 +0000"},
            "lx3byBScXR6KzyMaifNkardMwNk="},
        {"upload with metadata",
            {"PUT",
                {{"Content-Type", "application/x-download"}, {"Content-MD5", "4gJE4saaMU4BqNR0kLY+lw=="},
                    {"x-amz-acl", "public-read"}, {"X-Amz-Meta-ReviewedBy", "joe@johnsmith.net"},
                    {"X-Amz-Meta-ReviewedBy", "jane@johnsmith.net"},
                    {"X-Amz-Meta-FileChecksum", "0x02661779"}, {"X-Amz-Meta-ChecksumAlgorithm", "crc32"},
                    {"Content-Disposition", "attachment; filename=database.dat"},
                    {"Content-Encoding", "gzip"}},
                "static.johnsmith.net", "/db-backup.dat.gz", "Tue, 27 Mar 2007 21:06:08 +0000"},
            "ilyl83RwaSoYIEdixDQcA4OnAnc="},
    };
    for (const Example& example : examples) {
        SCOPED_TRACE(example.name);
        const SignedHeaders headers = signV2(example.request, kExampleCredentials);
        EXPECT_EQ(headers.authorization, QByteArray("AWS AKIAIOSFODNN7EXAMPLE:") + example.signature);
        EXPECT_EQ(headers.date, example.request.date);
    }
}

TEST(SignatureV2, StringToSignHasPositionalLinesThenSortedAmzHeadersThenResource)
{
    const SignatureV2Request upload = {"PUT",
        {{"Content-Type", "application/x-download"}, {"Content-MD5", "4gJE4saaMU4BqNR0kLY+lw=="},
            {"x-amz-acl", "public-read"}, {"X-Amz-Meta-ReviewedBy", "joe@johnsmith.net"},
            {"X-Amz-Meta-ReviewedBy", "jane@johnsmith.net"}, {"X-Amz-Meta-FileChecksum", "0x02661779"},
            {"X-Amz-Meta-ChecksumAlgorithm", "crc32"}},
        "static.johnsmith.net", "/db-backup.dat.gz", "Tue, 27 Mar 2007 21:06:08 +0000"};
    EXPECT_EQ(stringToSignV2(upload),
        "PUT\n4gJE4saaMU4BqNR0kLY+lw==\napplication/x-download\nTue, 27 Mar 2007 21:06:08 +0000\n"
        "x-amz-acl:public-read\nx-amz-meta-checksumalgorithm:crc32\nx-amz-meta-filechecksum:0x02661779\n"
        "x-amz-meta-reviewedby:joe@johnsmith.net,jane@johnsmith.net\n/static.johnsmith.net/db-backup.dat.gz");

    // The Agent's store request: two empty lines, the date, the acl line, bucket and key.
    const SignatureV2Request store = {"PUT", {{"x-amz-acl", "public-read"}}, "quorvandel",
        "/users/u1/meetings/m7/files/F/Team+Photo_thumb.png", "Tue, 05 Mar 2019 14:07:09 GMT"};
    EXPECT_EQ(stringToSignV2(store),
        "PUT\n\n\nTue, 05 Mar 2019 14:07:09 GMT\nx-amz-acl:public-read\n"
        "/quorvandel/users/u1/meetings/m7/files/F/Team+Photo_thumb.png");
}

TEST(SignatureV2, HttpDateIsGmtWithEnglishNames)
{
    struct Case
    {
        QDateTime time;
        const char* text;
    };
    const Case cases[] = {
        {QDateTime(QDate(2019, 3, 5), QTime(14, 7, 9), QTimeZone::utc()), "Tue, 05 Mar 2019 14:07:09 GMT"},
        {QDateTime(QDate(2026, 12, 18), QTime(1, 30, 0), QTimeZone(3600 * 2)),
            "Thu, 17 Dec 2026 23:30:00 GMT"},
        {QDateTime(QDate(2024, 2, 29), QTime(0, 0, 0), QTimeZone(-3600 * 5)),
            "Thu, 29 Feb 2024 05:00:00 GMT"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(httpDate(c.time), c.text);
    }
}

} // namespace
} // namespace qv::storage
