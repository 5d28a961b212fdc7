#pragma once

#include "upload/storage/S3Client.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace qv::test {

// Ceph's RADOS Gateway on loopback (tests/support/rgw.sh: one monitor, one
// OSD, radosgw on HTTP and HTTPS with a test CA, one user, no cephx).
//
// Under CTest one gateway serves the whole run: the fixture tests rgw.start
// and rgw.stop bring it up and down, and QV_RGW_DIR names its folder. A test
// program run by hand starts its own on first use and stops it when the
// program ends. Suites whose names begin with "Rgw" are the ones CTest runs
// with the gateway (see tests/CMakeLists.txt).
class RgwServer
{
public:
    // The gateway, started if need be; nullptr with the reason (and the
    // daemons' logs) when there is none.
    static const RgwServer* shared(QString* error);

    // 127.0.0.1:PORT, plain HTTP.
    QString httpEndpoint() const { return m_http; }
    // s3.localhost:PORT over TLS: the name the certificate holds. With
    // virtual-hosted addressing the bucket is BUCKET.s3.localhost, which
    // libcurl resolves to loopback by itself.
    QString httpsEndpoint() const { return m_https; }
    // The test CA's certificate, for s3.ca_file.
    QString caFile() const { return m_ca; }
    QString accessKeyId() const { return m_accessKey; }
    QString secret() const { return m_secret; }

    // A new empty bucket for one test, so tests running at once never meet.
    QString makeBucket(QString* error) const;

    // A client configuration for a bucket: the user's key pair, plain HTTP
    // on 127.0.0.1 or TLS on s3.localhost with the test CA.
    storage::S3Config config(const QString& bucket, storage::SignatureVersion signature,
        storage::Addressing addressing, bool secure = false) const;

    // What an independent client (botocore, tests/support/s3tool.py) reads:
    // "SIZE SHA256" of an object, or "missing".
    QString objectDigest(const QString& bucket, const QString& key) const;
    QStringList objectDigests(const QString& bucket, const QStringList& keys) const;
    // The Content-Type a HEAD of each object answers, or "missing".
    QStringList contentTypes(const QString& bucket, const QStringList& keys) const;
    // The keys stored under a prefix, and the multipart uploads in progress ("KEY UPLOADID").
    QStringList keys(const QString& bucket, const QString& prefix = {}) const;
    QStringList uploads(const QString& bucket, const QString& prefix = {}) const;
    // Begins a multipart upload of each key; their ids.
    QStringList createUploads(const QString& bucket, const QStringList& keys) const;

    // A role of the gateway's STS (rgw.sh turns it on), arn:aws:iam:::role/NAME,
    // that the test user may assume and that may do anything to any bucket;
    // one per test, so that remakeRole() touches no other test's sessions.
    bool makeRole(const QString& name, QString* error) const;
    // Deletes the role and makes it again: every session assumed of it so
    // far is refused from then on (403 AccessDenied), new ones are not.
    bool remakeRole(const QString& name, QString* error) const;

private:
    RgwServer() = default;
    QStringList tool(const QStringList& arguments, QString* error = nullptr) const;
    bool admin(const QStringList& arguments, QString* error) const;

    QString m_dir;
    QString m_http;
    QString m_https;
    QString m_ca;
    QString m_accessKey;
    QString m_secret;
};

// "SIZE SHA256" of bytes, as RgwServer::objectDigest() prints it.
QString digestOf(const QByteArray& bytes);

// A suite against the gateway, each test with a bucket of its own; every
// test fails at once, with the reason, when there is no gateway.
class RgwTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        rgw = RgwServer::shared(&error);
        ASSERT_NE(rgw, nullptr) << error.toStdString();
        bucket = rgw->makeBucket(&error);
        ASSERT_FALSE(bucket.isEmpty()) << error.toStdString();
    }

    const RgwServer* rgw = nullptr;
    QString bucket;
};

} // namespace qv::test
