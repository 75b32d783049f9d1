/* A session-bus client that runs another program on its connection:
 *
 *   hushwall-bus-exec-client BUS-ADDRESS STATE-DIR PROGRAM [ARGUMENT...]
 *
 * It connects to the bus (unix:path=...), writes its unique name to
 * STATE-DIR/name and waits for STATE-DIR/go. Then it forks: this process
 * runs PROGRAM with the connection still open, and the child, once it sees
 * PROGRAM running, calls org.hushwall.WindowBridge1.GetWindows of
 * org.gnome.Shell on that same connection and writes "answered" or
 * "error NAME" to STATE-DIR/result. Single-threaded: the messages are made
 * with GDBusMessage and written to the socket by hand. */
#include <gio/gio.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* write may take only part of the buffer, so the loop goes on from where it stopped. A return of 0
   or an error ends it with -1, even if some bytes already went out. */
static int write_all(int fd, const void *data, size_t size) {
    const char *p = data;
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n <= 0) return -1;
        p += n;
        size -= (size_t)n;
    }
    return 0;
}

/* Blocks until exactly `size` bytes are in. End of stream before that counts as failure, so
   callers never see a partial buffer as success. */
static int read_all(int fd, void *data, size_t size) {
    char *p = data;
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n <= 0) return -1;
        p += n;
        size -= (size_t)n;
    }
    return 0;
}

static GDBusMessage *read_message(int fd) {
    guchar header[16];
    if (read_all(fd, header, sizeof header) != 0) return NULL;
    /* The first 16 bytes of a D-Bus message hold the body length and the length of the header
       fields, enough to work out the total. With 61 bytes of fields and a body of 8: 16 + 61 = 77,
       padded to 80, plus 8 is 88, so 72 more are read below. */
    gssize needed = g_dbus_message_bytes_needed(header, sizeof header, NULL);
    /* An invalid header gives -1. Stopping here also keeps `needed - 16` from wrapping round as a
       size_t. */
    if (needed < 16) return NULL;
    guchar *blob = g_malloc((gsize)needed);
    memcpy(blob, header, sizeof header);
    GDBusMessage *message = NULL;
    if (read_all(fd, blob + 16, (size_t)needed - 16) == 0)
        message = g_dbus_message_new_from_blob(blob, (gsize)needed, G_DBUS_CAPABILITY_FLAGS_NONE, NULL);
    g_free(blob);
    return message;
}

/* Sends a call and returns its reply, skipping what else comes. */
static GDBusMessage *call(int fd, guint32 serial, const char *destination, const char *path, const char *iface,
                          const char *method) {
    /* Waits without a time limit. The caller owns the reply and must check its type, since an
       error reply is returned as well; NULL means the connection or the parsing failed. */
    GDBusMessage *message = g_dbus_message_new_method_call(destination, path, iface, method);
    /* No GDBusConnection numbers the messages here, so each call on this socket needs its own
       non-zero serial; the reply is matched by it. */
    g_dbus_message_set_serial(message, serial);
    gsize size = 0;
    guchar *blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, NULL);
    g_object_unref(message);
    if (!blob || write_all(fd, blob, size) != 0) return NULL;
    g_free(blob);
    for (;;) {
        GDBusMessage *reply = read_message(fd);
        if (!reply) return NULL;
        GDBusMessageType type = g_dbus_message_get_message_type(reply);
        if ((type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) &&
            g_dbus_message_get_reply_serial(reply) == serial)
            return reply;
        g_object_unref(reply);
    }
}

/* The text goes to a temporary name first and is renamed when complete, so whoever waits for the
   file never reads half of it. */
static void write_file(const char *dir, const char *name, const char *text) {
    char path[PATH_MAX], temporary[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    snprintf(temporary, sizeof temporary, "%s/%s.tmp", dir, name);
    FILE *f = fopen(temporary, "w");
    if (!f) return;
    fputs(text, f);
    fclose(f);
    rename(temporary, path);
}

static void pause_a_little(void) {
    struct timespec t = {0, 20 * 1000 * 1000};
    nanosleep(&t, NULL);
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s BUS-ADDRESS STATE-DIR PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    const char *prefix = "unix:path=";
    if (strncmp(argv[1], prefix, strlen(prefix)) != 0) return 2;
    char socket_path[sizeof(((struct sockaddr_un *)0)->sun_path)];
    snprintf(socket_path, sizeof socket_path, "%s", argv[1] + strlen(prefix));
    /* An address may carry more keys after the path: "/tmp/bus,guid=ab" becomes "/tmp/bus". */
    char *comma = strchr(socket_path, ',');
    if (comma) *comma = '\0';
    const char *state = argv[2];

    int fd = socket(AF_UNIX, SOCK_STREAM, 0); /* no close-on-exec: PROGRAM keeps it */
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path);
    if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) != 0) return 3;

    /* SASL EXTERNAL with our uid. */
    char uid[32], hex[80] = "", line[256];
    snprintf(uid, sizeof uid, "%u", (unsigned)geteuid());
    /* EXTERNAL takes the uid's decimal digits as hex-encoded ASCII: 1000 is sent as 31303030. */
    for (size_t i = 0; uid[i]; ++i) snprintf(hex + 2 * i, 3, "%02x", (unsigned char)uid[i]);
    snprintf(line, sizeof line, "AUTH EXTERNAL %s\r\n", hex);
    if (write_all(fd, "", 1) != 0 || write_all(fd, line, strlen(line)) != 0) return 3;
    size_t got = 0;
    /* Read byte by byte so that nothing beyond the reply line is taken from the stream, which
       carries binary messages after BEGIN. */
    while (got + 1 < sizeof line) {
        if (read(fd, line + got, 1) != 1) return 3;
        if (line[got++] == '\n') break;
    }
    line[got] = '\0';
    if (strncmp(line, "OK ", 3) != 0 || write_all(fd, "BEGIN\r\n", 7) != 0) return 3;

    /* The bus accepts no other call before Hello, whose reply carries the unique name. */
    GDBusMessage *hello = call(fd, 1, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello");
    if (!hello || g_dbus_message_get_message_type(hello) != G_DBUS_MESSAGE_TYPE_METHOD_RETURN) return 3;
    const gchar *name = NULL;
    /* `name` points into the body of `hello`, which therefore has to stay alive until the name is
       copied. */
    g_variant_get(g_dbus_message_get_body(hello), "(&s)", &name);
    char text[256];
    snprintf(text, sizeof text, "%s\n", name);
    write_file(state, "name", text);

    char go[PATH_MAX];
    snprintf(go, sizeof go, "%s/go", state);
    /* Gives up after about 6000 pauses of 20 ms, roughly two minutes. */
    for (int i = 0; access(go, F_OK) != 0; ++i) {
        if (i > 6000) return 4;
        pause_a_little();
    }

    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 3;
    self[length] = '\0';
    const pid_t parent = getpid();
    /* The parent is the one to exec because it made the connection: exec keeps its pid, so the
       peer credentials recorded at connect now lead to PROGRAM. */
    const pid_t child = fork();
    if (child < 0) return 3;
    if (child > 0) {
        execv(argv[3], argv + 3);
        return 5;
    }
    /* The child: once the parent runs PROGRAM, speak on its connection. */
    char link[64], exe[PATH_MAX];
    snprintf(link, sizeof link, "/proc/%d/exe", (int)parent);
    for (int i = 0;; ++i) {
        ssize_t n = readlink(link, exe, sizeof exe - 1);
        if (n > 0) {
            exe[n] = '\0';
            /* Until the exec, the link still names this program, so a different path shows that
               PROGRAM has taken over. A PROGRAM that is this same executable would run into the
               limit of about a minute. */
            if (strcmp(exe, self) != 0) break;
        }
        if (i > 3000) return 4;
        pause_a_little();
    }
    /* Serial 1 went to Hello. Both processes share the socket, so the reply arrives here only if
       PROGRAM does not read from it. */
    GDBusMessage *reply = call(fd, 2, "org.gnome.Shell", "/org/hushwall/WindowBridge", "org.hushwall.WindowBridge1",
                               "GetWindows");
    if (!reply) {
        write_file(state, "result", "no reply\n");
    } else if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
        snprintf(text, sizeof text, "error %s\n", g_dbus_message_get_error_name(reply));
        write_file(state, "result", text);
    } else {
        write_file(state, "result", "answered\n");
    }
    return 0;
}
