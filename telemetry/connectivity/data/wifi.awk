# Access points of "iw <device> scan" for the location report, installed as /opt/vrd/wifi.awk.
# Prints one line per access point, "bssid,frequency,signal" (MHz and dBm as integers), strongest
# signal first. Plain POSIX awk.
function flush() {
    if (bssid != "" && freq != "" && signal != "") {
        count++
        b[count] = bssid; f[count] = freq; s[count] = signal
    }
    bssid = ""; freq = ""; signal = ""
}
/^BSS / {
    flush()
    bssid = $2
    sub(/\(.*$/, "", bssid)
    next
}
$1 == "freq:" { freq = int($2) }
$1 == "signal:" { signal = int($2) }
END {
    flush()
    for (i = 2; i <= count; i++) {
        j = i
        while (j > 1 && s[j - 1] < s[j]) {
            t = b[j]; b[j] = b[j - 1]; b[j - 1] = t
            t = f[j]; f[j] = f[j - 1]; f[j - 1] = t
            t = s[j]; s[j] = s[j - 1]; s[j - 1] = t
            j--
        }
    }
    for (i = 1; i <= count; i++) {
        print b[i] "," f[i] "," s[i]
    }
}
