#pragma once

#include "net/HttpClient.h"

#include <curl/curl.h>
#include <memory>
#include <unistd.h>
#include <utility>

// What the curl HTTP client holds: libcurl's handles and open files, each
// released with its owner; and the failure codes the main app knows for
// curl's results and for a body file that cannot be read.
namespace qv::curl {

struct EasyCleanup
{
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct MultiCleanup
{
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

struct HeaderListCleanup
{
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListCleanup>;

class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    { }
    ~FileDescriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(FileDescriptor&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    { }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    int get() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// The URL-loading code (HttpErrorCode) of a curl result; 0 for CURLE_OK.
int errorCodeFor(CURLcode code);
// The code of a body file that cannot be opened, from its errno.
int errorCodeForErrno(int error);

} // namespace qv::curl
