# exiftool kept compiled for the tests' tool client (tests/tools/tool_client.c, tool_server.c): perl's
# compiling of exiftool and of the modules a run loads is ~0.1 s of processor time, nearly all of a
# test's run. The server is `perl -Mexiftool_server exiftool` with the tool server's library loaded
# (tests/tools/exiftool_server.sh.in): exiftool's script is compiled, its BEGIN blocks have run, and
# this INIT block, run before its first statement, loads the modules the tests' runs use and serves.
# Each run is a fork that takes its arguments and environment here and goes on into exiftool's own
# statements, as a started exiftool would. A run that could differ from a started one runs exiftool
# itself: an environment that perl, its locale or exiftool's configuration read as they start (the
# server's was read once), or a first argument that exiftool's BEGIN block takes (-config, -xpath).
package exiftool_server;

use strict;
use warnings;

# What exiftool loads as it meets the tests' files, tags and options, where loading it adds only code
# and tables of its own (not the modules that add composite tags or tags to other modules' tables as
# they load, XMP, GPS or Validate: a run that had not loaded them would not show those tags).
my @preload = qw(
    Image/ExifTool/Exif.pm Image/ExifTool/MakerNotes.pm Image/ExifTool/Shortcuts.pm Image/ExifTool/Fixup.pm Image/ExifTool/Writer.pl Image/ExifTool/WriteExif.pl
    Image/ExifTool/TagLookup.pm Image/ExifTool/MacOS.pm
    Encode.pm Storable.pm File/Basename.pm Carp.pm constant.pm parent.pm bytes.pm Fcntl.pm Time/Local.pm
);

# What the server read as it started: a run whose values differ runs exiftool itself.
sub started_with {
    my ($env) = @_;
    return join "\0", map { "$_=$$env{$_}" } sort grep { /^(PERL|LC_|LANG|TZ$|HOME$|EXIFTOOL)/ } keys %$env;
}

INIT {
    my $tool = $0;
    # This file's directory is no place for exiftool's runs to look for modules.
    my $here = $INC{'exiftool_server.pm'} =~ s{/[^/]*\z}{}r;
    @INC = grep { $_ ne $here } @INC;
    require POSIX;
    # A module that failed to load would fail the runs that load it: every run is then exiftool's own.
    my $loaded = 1;
    for my $m (@preload) { eval { require $m; 1 } or $loaded = 0 }
    my $own = started_with(\%ENV);
    my $out = "\0" x 16;
    my $argc = syscall(0x43414d53, $out);   # TOOL_SERVE_CALL (tests/tools/tool_server.h)
    # The server's end (idle, or no server library): nothing of exiftool's runs.
    POSIX::_exit($argc == 0 ? 0 : 1) if $argc <= 0;
    my ($at, $size) = unpack 'Q2', $out;
    my @words = split /\0/, unpack("P$size", pack 'Q', $at), -1;
    pop @words;
    my @args = @words[1 .. $argc - 1];
    my @env = @words[$argc .. $#words];
    my %env;
    my $plain = 1;
    for (@env) {
        if (/^([^=]+)=(.*)\z/s && !exists $env{$1}) {
            $env{$1} = $2;
        } else {
            $plain = 0;   # a variable perl would see otherwise than the C library does
        }
    }
    %ENV = %env;
    if (!$loaded || !$plain || started_with(\%env) ne $own || (@args && $args[0] =~ /^-(config|xpath)\z/i)) {
        { exec { $tool } $tool, @args };
        print STDERR "exiftool_server: $tool: $!\n";
        POSIX::_exit(127);
    }
    @ARGV = @args;
    $^T = time;
}

1;
