# The country that the access points of "iw <device> scan" advertise, installed as
# /opt/vrd/wifiCountry.awk: the code most of them name (the first seen of equals), on one line;
# nothing when none names one. "XX" (no country) does not count. Plain POSIX awk.
$1 == "Country:" && $2 != "XX" {
    if (!($2 in seen)) {
        order[++codes] = $2
    }
    seen[$2]++
}
END {
    best = ""
    for (i = 1; i <= codes; i++) {
        if (best == "" || seen[order[i]] > seen[best]) {
            best = order[i]
        }
    }
    if (best != "") {
        print best
    }
}
