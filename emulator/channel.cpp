// The channels between the launcher's processes (channel.h).

#include "channel.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace launcher {

namespace {

// A message and room for one descriptor beside it.
struct Envelope {
    Message message;
    iovec data;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr header;
};

void open_envelope(Envelope *envelope)
{
    std::memset(envelope, 0, sizeof *envelope);
    envelope->data = {&envelope->message, sizeof envelope->message};
    envelope->header.msg_iov = &envelope->data;
    envelope->header.msg_iovlen = 1;
    envelope->header.msg_control = envelope->control;
    envelope->header.msg_controllen = sizeof envelope->control;
}

}  // namespace

bool send_message(int channel, const Message &message, int fd)
{
    Envelope envelope;
    open_envelope(&envelope);
    envelope.message = message;
    if (fd >= 0) {
        cmsghdr *header = CMSG_FIRSTHDR(&envelope.header);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    } else {
        envelope.header.msg_control = nullptr;
        envelope.header.msg_controllen = 0;
    }
    ssize_t sent = 0;
    while ((sent = sendmsg(channel, &envelope.header, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return sent == static_cast<ssize_t>(sizeof message);
}

Message receive_message(int channel, int *fd)
{
    Envelope envelope;
    open_envelope(&envelope);
    ssize_t got = 0;
    // A peer that ends with a message of ours unread leaves ECONNRESET,
    // which the kernel reports once, before the messages the peer sent
    // first: those are still to be read (a keeper that gives up before the
    // go-ahead has said why).
    while ((got = recvmsg(channel, &envelope.header, MSG_CMSG_CLOEXEC)) < 0 &&
           (errno == EINTR || errno == ECONNRESET)) {
    }
    int received = -1;
    for (cmsghdr *header = got > 0 ? CMSG_FIRSTHDR(&envelope.header) : nullptr; header != nullptr;
         header = CMSG_NXTHDR(&envelope.header, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            std::memcpy(&received, CMSG_DATA(header), sizeof received);
        }
    }
    const bool whole = got == static_cast<ssize_t>(sizeof envelope.message);
    if (fd != nullptr && whole) {
        *fd = received;
    } else {
        if (fd != nullptr) {
            *fd = -1;
        }
        if (received >= 0) {
            (void)close(received);
        }
    }
    return whole ? envelope.message : Message{Kind::none, 0, 0, 0, 0, 0};
}

}  // namespace launcher
