/* A program that asks the hub for a WebSocket upgrade with an extension
 * origin, again and again, as a browser that is not yet allowed does (or a
 * program that makes up origins).
 *
 * Usage: hushwall-origin-asker PORT ORIGIN COUNT INTERVAL_MS [fork]
 * ORIGIN may hold one "%d", replaced by the number of the try (0, 1, ...),
 * for a new origin each time. COUNT 0 asks until the program is ended.
 * With "fork", each try is made by a new child process.
 * Each try prints "WALL_MS STATUS" (status 0 when no answer came) and
 * waits for the answer before the connection is closed.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long wallMs(void) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

static int ask(int port, const char *origin) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return 0;
    }
    char request[1024];
    int n = snprintf(request, sizeof request,
                     "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                     "Origin: %s\r\n\r\n",
                     origin);
    if (n <= 0 || send(fd, request, (size_t)n, MSG_NOSIGNAL) != n) {
        close(fd);
        return 0;
    }
    char reply[256];
    size_t have = 0;
    int status = 0;
    while (have < sizeof reply - 1) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) break;
        ssize_t got = recv(fd, reply + have, sizeof reply - 1 - have, 0);
        if (got <= 0) break;
        have += (size_t)got;
        reply[have] = '\0';
        if (strstr(reply, "\r\n")) {
            if (sscanf(reply, "HTTP/1.1 %d", &status) != 1) status = 0;
            break;
        }
    }
    close(fd);
    return status;
}

int main(int argc, char **argv) {
    if (argc != 5 && !(argc == 6 && strcmp(argv[5], "fork") == 0)) {
        fprintf(stderr, "usage: %s PORT ORIGIN COUNT INTERVAL_MS [fork]\n", argv[0]);
        return 2;
    }
    const int forks = argc == 6;
    const int port = atoi(argv[1]);
    const char *origin = argv[2];
    const long count = atol(argv[3]);
    const long interval = atol(argv[4]);
    const int numbered = strstr(origin, "%d") != NULL;
    for (long i = 0; count == 0 || i < count; ++i) {
        char text[512];
        if (numbered) {
            const char *mark = strstr(origin, "%d");
            snprintf(text, sizeof text, "%.*s%ld%s", (int)(mark - origin), origin, i, mark + 2);
        } else {
            snprintf(text, sizeof text, "%s", origin);
        }
        const long long at = wallMs();
        if (forks) {
            const pid_t child = fork();
            if (child == 0) {
                const int status = ask(port, text);
                printf("%lld %d\n", at, status);
                fflush(stdout);
                _exit(0);
            }
            if (child > 0) waitpid(child, NULL, 0);
        } else {
            const int status = ask(port, text);
            printf("%lld %d\n", at, status);
            fflush(stdout);
        }
        if (count == 0 || i + 1 < count) {
            struct timespec pause = {interval / 1000, (interval % 1000) * 1000000L};
            nanosleep(&pause, NULL);
        }
    }
    return 0;
}
