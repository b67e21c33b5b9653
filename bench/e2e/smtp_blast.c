/* smtp_blast: sends one prepared message over one SMTP connection with large writes.
 *
 *   smtp_blast [-w] [-t SECONDS] HOST PORT FILE
 *
 * The dialogue is HELO, MAIL, RCPT, DATA, the bytes of FILE written in blocks of 1 MiB, the lone full
 * stop, and QUIT; every command waits for its reply. FILE is sent as it is, so it must end in CR LF and
 * hold no line that begins with a full stop (the benchmark's messages are base64 and plain headers).
 * With -w it prints "stored" after the reply to the message and waits for a line on standard input
 * before QUIT, so that the caller can read the servers' peak memory while the connection still stands.
 *
 * Prints "data_seconds S" (connect to the reply to the message) and "seconds S" (connect to the reply
 * to QUIT). Exit status: 0 when every reply had its expected code, 1 on a wrong reply or a failed
 * socket call, 2 on bad arguments or an unusable FILE, 3 when the time limit (-t, default 600 s) runs
 * out.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kBlock = 1 << 20 };

static char reply_buffer[65536];
static size_t reply_fill;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void on_alarm(int sig) {
    (void)sig;
    static const char text[] = "smtp_blast: time limit reached\n";
    if (write(2, text, sizeof text - 1) < 0) {
    }
    _exit(3);
}

static int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        size_t step = size < kBlock ? size : kBlock;
        ssize_t n = write(fd, data, step);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            perror("smtp_blast: write");
            return 0;
        }
        data += n;
        size -= (size_t)n;
    }
    return 1;
}

/* Reads one whole reply (the last line of a multi-line one decides); its code, or -1. */
static int read_reply(int fd) {
    for (;;) {
        char* end;
        while ((end = memmem(reply_buffer, reply_fill, "\r\n", 2)) != NULL) {
            size_t length = (size_t)(end - reply_buffer);
            int last = length < 4 || reply_buffer[3] != '-';
            int code = length >= 3 ? atoi(reply_buffer) : -1;
            if (last && (code < 100 || code > 599)) {
                fprintf(stderr, "smtp_blast: not an SMTP reply: %.*s\n", (int)length, reply_buffer);
                return -1;
            }
            memmove(reply_buffer, end + 2, reply_fill - length - 2);
            reply_fill -= length + 2;
            if (last) return code;
        }
        if (reply_fill == sizeof reply_buffer) {
            fprintf(stderr, "smtp_blast: reply line too long\n");
            return -1;
        }
        ssize_t n = read(fd, reply_buffer + reply_fill, sizeof reply_buffer - reply_fill);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fprintf(stderr, "smtp_blast: the server closed the connection\n");
            return -1;
        }
        reply_fill += (size_t)n;
    }
}

static int step(int fd, const char* command, int want) {
    if (command && !write_all(fd, command, strlen(command))) return 0;
    int code = read_reply(fd);
    if (code != want) {
        fprintf(stderr, "smtp_blast: %s answered %d, expected %d\n", command ? command : "greeting", code,
                want);
        return 0;
    }
    return 1;
}

static const char* map_message(const char* path, size_t* size) {
    int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 2) {
        fprintf(stderr, "smtp_blast: cannot use %s\n", path);
        return NULL;
    }
    const char* data = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (data == MAP_FAILED) return NULL;
    *size = (size_t)st.st_size;
    if (memcmp(data + *size - 2, "\r\n", 2) != 0 || data[0] == '.' || memmem(data, *size, "\n.", 2)) {
        fprintf(stderr, "smtp_blast: %s must end in CR LF and have no line that begins with '.'\n", path);
        return NULL;
    }
    madvise((void*)data, *size, MADV_SEQUENTIAL);
    return data;
}

static int connect_to(const char* host, const char* port) {
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(port))};
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1 || (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
        fprintf(stderr, "smtp_blast: only loopback addresses, not %s\n", host);
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
        perror("smtp_blast: connect");
        return -1;
    }
    return fd;
}

static int wait_for_go(void) {
    printf("stored\n");
    fflush(stdout);
    char line[16];
    return fgets(line, sizeof line, stdin) != NULL;
}

int main(int argc, char** argv) {
    int hold = 0;
    unsigned limit = 600;
    int opt;
    while ((opt = getopt(argc, argv, "wt:")) != -1) {
        if (opt == 'w')
            hold = 1;
        else if (opt == 't')
            limit = (unsigned)atoi(optarg);
        else
            return 2;
    }
    if (argc - optind != 3) {
        fprintf(stderr, "usage: smtp_blast [-w] [-t SECONDS] HOST PORT FILE\n");
        return 2;
    }
    signal(SIGALRM, on_alarm);
    signal(SIGPIPE, SIG_IGN);
    alarm(limit);
    size_t size = 0;
    const char* message = map_message(argv[optind + 2], &size);
    if (!message) return 2;
    double start = now();
    int fd = connect_to(argv[optind], argv[optind + 1]);
    if (fd < 0) return 1;
    if (!step(fd, NULL, 220) || !step(fd, "HELO bench.example\r\n", 250) ||
        !step(fd, "MAIL FROM:<sender@bench.example>\r\n", 250) ||
        !step(fd, "RCPT TO:<rcpt@bench.example>\r\n", 250) || !step(fd, "DATA\r\n", 354) ||
        !write_all(fd, message, size) || !step(fd, ".\r\n", 250))
        return 1;
    double data_end = now();
    if (hold && !wait_for_go()) return 1;
    double held = now() - data_end;
    if (!step(fd, "QUIT\r\n", 221)) return 1;
    double end = now();
    close(fd);
    printf("data_seconds %.6f\nseconds %.6f\n", data_end - start, end - start - held);
    return 0;
}
