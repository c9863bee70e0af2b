/*
 * Sends or receives one message over a Unix socket with descriptors attached as an SCM_RIGHTS
 * control message, retrying calls that a signal interrupts. The sender copies its descriptor
 * numbers into a single control header, while the receiver walks every control header it got,
 * keeps at most max_fds descriptors and closes the rest. Whether data or descriptors were cut
 * short is reported through the result's truncated flag.
 */
#include "core/process/descriptor_passing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velquin {

int send_with_descriptors(int socket, const void* data, size_t size, std::span<const int> fds) {
    iovec payload{const_cast<void*>(data), size};
    // CMSG_SPACE counts the header plus alignment padding; the buffer is attached only when there
    // are descriptors, so a plain message carries no control data.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    msghdr message{};
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    if (!fds.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        // cmsg_len takes CMSG_LEN, the unpadded length, which the receiver uses to count
        // descriptors.
        rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(size)) return 0;
        if (sent >= 0) return EMSGSIZE;  // cut short: never for the small messages sent here
        if (errno != EINTR) return errno;
    }
}

Received receive_with_descriptors(int socket, void* data, size_t size, size_t max_fds, int flags) {
    iovec payload{data, size};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * max_fds));
    msghdr message{};
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    Received received;
    do {
        // MSG_CMSG_CLOEXEC marks each received descriptor close-on-exec as it arrives, so a fork
        // and exec on another thread cannot inherit it.
        received.bytes = ::recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
    } while (received.bytes < 0 && errno == EINTR);
    if (received.bytes < 0) return received;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // For example, cmsg_len equal to CMSG_LEN(12) with 4-byte ints gives 3 descriptors.
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            // The data is copied out because CMSG_DATA is a byte pointer with no promised int
            // alignment.
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
            if (received.fds.size() < max_fds) {
                received.fds.push_back(fd);
            } else {
                ::close(fd);
            }
        }
    }
    received.truncated = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    return received;
}

}  // namespace velquin
