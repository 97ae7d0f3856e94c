/* A program of root for the black-box tests of the program rule, built by root_programs.py;
 * every copy of it is a program of its own (its own executable file).
 *
 *   root_program                        does nothing (what a start by the daemon runs)
 *   root_program relay DAEMON_PORT      binds a UDP socket on 127.0.0.1 and prints
 *                                       "port P"; sends each line of its input (a datagram
 *                                       in hex) to the daemon from it and prints each
 *                                       datagram it receives as "recv HEX"; ends at the end
 *                                       of its input
 *   root_program connected ADDRESS PORT binds a UDP socket on 127.0.0.1, connects it to
 *                                       ADDRESS:PORT, prints "port P" and holds it until
 *                                       its input ends
 *   root_program spawn N                starts N children, workers of this program that
 *                                       wait, and prints "ready"; at the end of its input
 *                                       kills each by its pid and waits for it
 *
 * Each process dies with its parent (PR_SET_PDEATHSIG). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#define DATAGRAM_MAX 65536

static void fail(const char *what)
{
    fprintf(stderr, "root_program: %s: %s\n", what, strerror(errno));
    exit(1);
}

static int bound_socket(void)
{
    struct sockaddr_in address;
    socklen_t length = sizeof address;
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0)
        fail("socket");
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock, (struct sockaddr *)&address, sizeof address) != 0)
        fail("bind");
    if (getsockname(sock, (struct sockaddr *)&address, &length) != 0)
        fail("getsockname");
    printf("port %u\n", ntohs(address.sin_port));
    fflush(stdout);
    return sock;
}

static struct sockaddr_in loopback_at(const char *address, const char *port)
{
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)atoi(port));
    if (inet_pton(AF_INET, address, &to.sin_addr) != 1) {
        fprintf(stderr, "root_program: bad address %s\n", address);
        exit(2);
    }
    return to;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* Sends the datagram written in hex on line (without its end). */
static void send_line(int sock, const struct sockaddr_in *to, const char *line, size_t length)
{
    static unsigned char datagram[DATAGRAM_MAX];
    size_t size = 0;
    for (size_t n = 0; n + 1 < length && size < sizeof datagram; n += 2) {
        int high = hex_digit(line[n]), low = hex_digit(line[n + 1]);
        if (high < 0 || low < 0)
            break;
        datagram[size++] = (unsigned char)(high << 4 | low);
    }
    if (sendto(sock, datagram, size, 0, (const struct sockaddr *)to, sizeof *to) < 0)
        fail("sendto");
}

static void print_datagram(int sock)
{
    static unsigned char datagram[DATAGRAM_MAX];
    ssize_t size = recv(sock, datagram, sizeof datagram, 0);
    if (size < 0)
        fail("recv");
    fputs("recv ", stdout);
    for (ssize_t n = 0; n < size; ++n)
        printf("%02x", datagram[n]);
    putchar('\n');
    fflush(stdout);
}

static int relay(const char *daemon_port)
{
    static char input[2 * DATAGRAM_MAX + 2];
    size_t held = 0;
    struct sockaddr_in daemon = loopback_at("127.0.0.1", daemon_port);
    int sock = bound_socket();
    struct pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {sock, POLLIN, 0}};
    for (;;) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        if (watched[1].revents & POLLIN)
            print_datagram(sock);
        if (watched[0].revents & (POLLIN | POLLHUP)) {
            ssize_t got = read(STDIN_FILENO, input + held, sizeof input - held);
            if (got <= 0)
                return 0;
            held += (size_t)got;
            char *end;
            while ((end = memchr(input, '\n', held)) != NULL) {
                size_t line = (size_t)(end - input);
                send_line(sock, &daemon, input, line);
                memmove(input, end + 1, held - line - 1);
                held -= line + 1;
            }
            if (held == sizeof input)
                held = 0; /* a line too long for a datagram: dropped */
        }
    }
}

static void wait_for_input_end(void)
{
    char buffer[256];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
}

static int connected(const char *address, const char *port)
{
    struct sockaddr_in peer = loopback_at(address, port);
    int sock = bound_socket();
    if (connect(sock, (const struct sockaddr *)&peer, sizeof peer) != 0)
        fail("connect");
    wait_for_input_end();
    return 0;
}

/* Starts one child, a worker that waits until it is killed. */
static pid_t start_worker(void)
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        /* The spawner's own input and output stay its own. */
        int quiet = open("/dev/null", O_RDWR);
        if (quiet < 0 || dup2(quiet, STDIN_FILENO) < 0 || dup2(quiet, STDOUT_FILENO) < 0)
            _exit(1);
        close(quiet);
        for (;;)
            pause();
    }
    return pid;
}

static int spawn(long count)
{
    pid_t *children = calloc((size_t)count, sizeof *children);
    if (children == NULL)
        fail("calloc");
    for (long n = 0; n < count; ++n)
        children[n] = start_worker();
    puts("ready");
    fflush(stdout);
    wait_for_input_end();
    for (long n = 0; n < count; ++n)
        kill(children[n], SIGKILL);
    for (long n = 0; n < count; ++n)
        waitpid(children[n], NULL, 0);
    free(children);
    return 0;
}

int main(int argc, char **argv)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc == 3 && strcmp(argv[1], "relay") == 0)
        return relay(argv[2]);
    if (argc == 4 && strcmp(argv[1], "connected") == 0)
        return connected(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "spawn") == 0)
        return spawn(atol(argv[2]));
    return 0;
}
